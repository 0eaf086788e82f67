import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { startDistServer } from "./dist_server.ts";

// Serves a built front-end folder to the browser. CTest names the program's browser test host in
// QUILLORA_ASSET_HOST; it then answers exactly as the shell's local origin does, policy header
// included. Without it (a tree that lacks the host) a small server of this suite stands in.

export interface PageHost {
  origin: string;
  // Which server answers, for the test's log.
  kind: "asset host" | "asset host (embedded table)" | "suite server";
  stop(): Promise<void>;
}

const k_start_limit_ms = 30_000;
const k_stop_limit_ms = 10_000;

// `dist` undefined: the host's embedded table, the front end the program itself carries.
async function startAssetHost(program: string, dist: string | undefined): Promise<PageHost> {
  const args = dist === undefined ? [] : ["--dist", dist];
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise<void>((done) => child.once("exit", () => done()));
  const lines = createInterface({ input: child.stdout });
  const origin = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGTERM");
      reject(new Error(`${program} did not start listening within ${k_start_limit_ms} ms`));
    }, k_start_limit_ms);
    lines.once("line", (line) => {
      clearTimeout(timer);
      const match = /^listening (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (match?.[1]) resolve(match[1]);
      else reject(new Error(`${program} printed ${JSON.stringify(line)}`));
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${program} exited with ${code} before listening`));
    });
  });
  return {
    origin,
    kind: dist === undefined ? "asset host (embedded table)" : "asset host",
    async stop() {
      // The host ends when its standard input closes; SIGTERM by its id if it does not.
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGTERM"), k_stop_limit_ms);
      await exited;
      clearTimeout(timer);
    },
  };
}

// `embedded`: `dist` is the built front end, which the host also carries in its embedded table;
// serve that table, so that the pages come exactly as the program's windows get them.
export async function startPageHost(dist: string, embedded = false): Promise<PageHost> {
  const program = process.env["QUILLORA_ASSET_HOST"];
  if (program) return startAssetHost(program, embedded ? undefined : dist);
  const server = await startDistServer(dist);
  return { ...server, kind: "suite server" };
}

// The built folder CTest hands to the suite.
export function builtFrontEnd(): string {
  const dist = process.env["QUILLORA_FRONTEND_DIST"];
  if (!dist) throw new Error("QUILLORA_FRONTEND_DIST names no built front end");
  return dist;
}
