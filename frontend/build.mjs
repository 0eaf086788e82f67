// Builds the front end: one module script and one style sheet for all pages, with content-hashed
// names, and the three pages pointing at them by absolute path.
//
//   node build.mjs --out DIR
//
// DIR receives index.html, controls.html, audio.html and assets/main-<hash>.{js,css}. Only those
// outputs are replaced, so a stale hashed file never survives a rebuild and nothing else in DIR is
// touched. A page with an inline script, a style element or a style attribute fails the build:
// the pages' policy would block them at run time, where the fault is much harder to see.
import { mkdir, readFile, readdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import * as esbuild from "esbuild";

const root = path.dirname(fileURLToPath(import.meta.url));
const pages = ["index.html", "controls.html", "audio.html"];
// The references the page sources carry, replaced by the hashed names.
const scriptPlaceholder = "/assets/main.js";
const stylePlaceholder = "/assets/main.css";

const { values } = parseArgs({ options: { out: { type: "string", default: "dist" } } });
const out = path.resolve(values.out);
const assets = path.join(out, "assets");

function checkPageSource(name, html) {
  const faults = [];
  if (/<script\b(?![^>]*\ssrc\s*=)[^>]*>/i.test(html)) faults.push("an inline script");
  if (/<style\b/i.test(html)) faults.push("a style element");
  if (/<[^>]+\sstyle\s*=/i.test(html)) faults.push("a style attribute");
  for (const reference of [scriptPlaceholder, stylePlaceholder]) {
    const count = html.split(`"${reference}"`).length - 1;
    if (count !== 1) faults.push(`${count} references to ${reference} (one expected)`);
  }
  if (!/<script type="module" crossorigin src="\/assets\/main\.js"><\/script>/.test(html)) {
    faults.push('no <script type="module" crossorigin src="/assets/main.js">');
  }
  if (faults.length > 0) {
    throw new Error(`pages/${name} has ${faults.join(", ")}`);
  }
}

const sources = new Map();
for (const name of pages) {
  const html = await readFile(path.join(root, "pages", name), "utf8");
  checkPageSource(name, html);
  sources.set(name, html);
}

await rm(assets, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

const result = await esbuild.build({
  absWorkingDir: root,
  entryPoints: [
    { in: "src/main.ts", out: "main" },
    { in: "styles/main.css", out: "main" },
  ],
  outdir: assets,
  entryNames: "[name]-[hash]",
  bundle: true,
  format: "esm",
  // Chromium for the browser tests and WebKitGTK for the desktop shell.
  target: ["es2022", "chrome120", "safari17"],
  minify: true,
  legalComments: "none",
  metafile: true,
  logLevel: "warning",
});

const outputs = Object.keys(result.metafile.outputs).map((file) => path.resolve(root, file));
const script = outputs.filter((file) => file.endsWith(".js"));
const sheet = outputs.filter((file) => file.endsWith(".css"));
if (script.length !== 1 || sheet.length !== 1) {
  throw new Error(`expected one script and one style sheet, got ${outputs.join(", ")}`);
}
const scriptPath = `/assets/${path.basename(script[0])}`;
const stylePath = `/assets/${path.basename(sheet[0])}`;

for (const [name, html] of sources) {
  const built = html
    .replace(`"${scriptPlaceholder}"`, `"${scriptPath}"`)
    .replace(`"${stylePlaceholder}"`, `"${stylePath}"`);
  await writeFile(path.join(out, name), built);
}

const written = (await readdir(assets)).sort();
console.log(`frontend: ${pages.join(", ")}, ${written.map((f) => `assets/${f}`).join(", ")}`);
