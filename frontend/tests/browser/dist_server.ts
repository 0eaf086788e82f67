import { createHash } from "node:crypto";
import { readFile, readdir } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import path from "node:path";

// A stand-in for the browser test host, for a tree that does not have it: serves a built folder
// on 127.0.0.1 with the pages' policy header, resolving paths as the shell does (the path, then
// with ".html", then "/index.html", then the overlay page).

export async function pagePolicy(dist: string): Promise<string> {
  const scripts = (await readdir(path.join(dist, "assets"))).filter((f) => /^main-.*\.js$/.test(f));
  const hashes = await Promise.all(
    scripts.map(async (f) => {
      const digest = createHash("sha256").update(await readFile(path.join(dist, "assets", f)));
      return `'sha256-${digest.digest("base64")}'`;
    }),
  );
  return [
    "default-src 'self'",
    ["script-src 'self'", ...hashes].join(" "),
    "style-src 'self'",
    "connect-src ipc: http://ipc.localhost",
    "media-src 'self' blob: data:",
    "object-src 'none'",
    "base-uri 'none'",
  ].join("; ");
}

const k_types: Record<string, string> = {
  ".html": "text/html",
  ".css": "text/css",
  ".js": "text/javascript",
};

async function resolve(dist: string, rawPath: string): Promise<{ key: string; body: Buffer } | null> {
  let p = decodeURIComponent(rawPath.replace(/\/$/, ""));
  p = p === "" ? "index.html" : p.replace(/^\//, "");
  for (const candidate of [p, `${p}.html`, `${p}/index.html`, "index.html"]) {
    const key = path.posix.normalize(`/${candidate}`);
    if (key.includes("..")) continue;
    try {
      return { key, body: await readFile(path.join(dist, key)) };
    } catch {
      // the next candidate
    }
  }
  return null;
}

export async function startDistServer(dist: string): Promise<{ origin: string; stop(): Promise<void> }> {
  const policy = await pagePolicy(dist);
  const server: Server = createServer((request, response) => {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    resolve(dist, url.pathname).then(
      (found) => {
        if (found === null) {
          response.writeHead(500).end("asset unavailable");
          return;
        }
        const headers: Record<string, string> = {
          "Content-Type": k_types[path.extname(found.key)] ?? "text/html",
        };
        if (found.key.endsWith(".html")) headers["Content-Security-Policy"] = policy;
        response.writeHead(200, headers).end(found.body);
      },
      () => response.writeHead(500).end(),
    );
  });
  await new Promise<void>((ready) => server.listen(0, "127.0.0.1", ready));
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("no port");
  return {
    origin: `http://127.0.0.1:${address.port}`,
    stop: () => new Promise((done) => server.close(() => done())),
  };
}
