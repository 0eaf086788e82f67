import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

// What the build hands to the asset embedder: three pages that load one module script and one
// style sheet by absolute, content-hashed paths, and nothing inline that the pages' policy
// would block. Runs from the front-end folder (run_tests.mjs sets it as the working directory).

const run = promisify(execFile);
const folders: string[] = [];

async function build(): Promise<string> {
  const out = await mkdtemp(path.join(tmpdir(), "quillora-dist-"));
  folders.push(out);
  await run(process.execPath, ["build.mjs", "--out", out]);
  return out;
}

// The one script and the one sheet, by their extensions.
async function builtAssets(folder: string): Promise<{ script: string; sheet: string; all: string[] }> {
  const all = (await readdir(path.join(folder, "assets"))).sort();
  return {
    script: all.find((f) => f.endsWith(".js")) ?? "",
    sheet: all.find((f) => f.endsWith(".css")) ?? "",
    all,
  };
}

let dist = "";
before(async () => {
  dist = await build();
});
after(async () => {
  await Promise.all(folders.map((f) => rm(f, { recursive: true, force: true })));
});

test("the folder holds the three pages and one hashed script and sheet", async () => {
  assert.deepStrictEqual((await readdir(dist)).sort(), ["assets", "audio.html", "controls.html", "index.html"]);
  const assets = await builtAssets(dist);
  assert.equal(assets.all.length, 2, assets.all.join(", "));
  assert.match(assets.sheet, /^main-[A-Za-z0-9_-]{6,}\.css$/);
  assert.match(assets.script, /^main-[A-Za-z0-9_-]{6,}\.js$/);
});

for (const [page, root] of [["index.html", 'id="app"'], ["controls.html", 'id="controls-app"'], ["audio.html", 'id="audio-root"']]) {
  test(`${page} loads the built script and sheet by absolute path and has its root`, async () => {
    const html = await readFile(path.join(dist, page!), "utf8");
    const assets = await builtAssets(dist);
    const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
    assert.deepStrictEqual(scripts, [`<script type="module" crossorigin src="/assets/${assets.script}">`]);
    const sheets = [...html.matchAll(/<link\b[^>]*>/g)].map((m) => m[0]);
    assert.deepStrictEqual(sheets, [`<link rel="stylesheet" href="/assets/${assets.sheet}" />`]);
    assert.doesNotMatch(html, /<style\b|\sstyle\s*=/);
    assert.ok(html.includes(root!), `no ${root}`);
  });
}

test("a second build of the same sources gives the same names and bytes", async () => {
  const again = await build();
  for (const name of ["index.html", "controls.html", "audio.html"]) {
    assert.equal(await readFile(path.join(again, name), "utf8"), await readFile(path.join(dist, name), "utf8"));
  }
  assert.deepStrictEqual(await readdir(path.join(again, "assets")), await readdir(path.join(dist, "assets")));
});
