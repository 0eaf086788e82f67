// Compiles one suite of tests (tests/<suite>/*.test.ts) with esbuild and runs it with Node's test
// runner.
//
//   node tests/run_tests.mjs --suite unit|browser --out DIR [--jobs N]
//
// Each test file is bundled on its own with the sources it imports, so the tests run the same
// code the pages do; packages (playwright-core) stay external and load from node_modules.
import { lstat, mkdir, readdir, symlink } from "node:fs/promises";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import * as esbuild from "esbuild";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { values } = parseArgs({
  options: {
    suite: { type: "string" },
    out: { type: "string", default: path.join(root, "build", "tests") },
    jobs: { type: "string", default: "1" },
  },
});
if (values.suite !== "unit" && values.suite !== "browser") {
  console.error("usage: run_tests.mjs --suite unit|browser --out DIR [--jobs N]");
  process.exit(2);
}

const sourceDir = path.join(root, "tests", values.suite);
const outDir = path.resolve(values.out, values.suite);
const tests = (await readdir(sourceDir)).filter((name) => name.endsWith(".test.ts")).sort();
if (tests.length === 0) {
  console.error(`run_tests: no tests in ${sourceDir}`);
  process.exit(1);
}

await esbuild.build({
  absWorkingDir: root,
  entryPoints: tests.map((name) => path.join(sourceDir, name)),
  outdir: outDir,
  outExtension: { ".js": ".mjs" },
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  packages: "external",
  sourcemap: "inline",
  logLevel: "warning",
});

// The compiled tests sit outside this package (in the build tree); a node_modules link beside them
// lets Node's own resolution find the external packages from there.
const link = path.join(path.resolve(values.out), "node_modules");
await mkdir(path.dirname(link), { recursive: true });
try {
  await lstat(link);
} catch {
  await symlink(path.join(root, "node_modules"), link, "dir");
}

const compiled = tests.map((name) => path.join(outDir, name.replace(/\.ts$/, ".mjs")));
const child = spawn(
  process.execPath,
  // A generous bound per test, so that a page that never answers fails its test instead of
  // hanging the suite until CTest's limit.
  [
    "--enable-source-maps",
    "--test",
    `--test-concurrency=${values.jobs}`,
    "--test-timeout=120000",
    ...compiled,
  ],
  { stdio: "inherit", cwd: root },
);
child.on("exit", (code, signal) => process.exit(signal === null ? (code ?? 1) : 1));
