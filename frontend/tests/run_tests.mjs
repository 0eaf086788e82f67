// Compiles one suite of tests (tests/<suite>/*.test.ts) with esbuild and runs it with Node's test
// runner.
//
//   node tests/run_tests.mjs --suite unit|browser --out DIR [--jobs N] [--file NAME.test.ts]
//
// --file runs one test file of the suite alone (CTest runs each browser file as a test of its
// own, so that they share the machine's cores and each has its own time limit).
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
    file: { type: "string" },
  },
});
if (values.suite !== "unit" && values.suite !== "browser") {
  console.error("usage: run_tests.mjs --suite unit|browser --out DIR [--jobs N]");
  process.exit(2);
}

const sourceDir = path.join(root, "tests", values.suite);
const outDir = path.resolve(values.out, values.suite);
const tests = (await readdir(sourceDir))
  .filter((name) => name.endsWith(".test.ts") && (values.file === undefined || name === values.file))
  .sort();
if (tests.length === 0) {
  console.error(`run_tests: no tests in ${sourceDir}${values.file === undefined ? "" : ` named ${values.file}`}`);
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
  try {
    await symlink(path.join(root, "node_modules"), link, "dir");
  } catch (error) {
    // Another file's run, started beside this one, made it first.
    if (error?.code !== "EEXIST") throw error;
  }
}

const compiled = tests.map((name) => path.join(outDir, name.replace(/\.ts$/, ".mjs")));
const child = spawn(
  process.execPath,
  // A generous bound per test (a file counts as one), below CTest's limit, so that a page that
  // never answers fails its test with the test's name instead of being killed by CTest.
  [
    "--enable-source-maps",
    "--test",
    `--test-concurrency=${values.jobs}`,
    "--test-timeout=360000",
    ...compiled,
  ],
  { stdio: "inherit", cwd: root },
);
child.on("exit", (code, signal) => process.exit(signal === null ? (code ?? 1) : 1));
