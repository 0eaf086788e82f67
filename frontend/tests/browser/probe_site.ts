import { cp, mkdtemp, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import * as esbuild from "esbuild";

// The built front end plus two probe pages of this suite, in a temporary folder that the page
// host serves: probe.html loads only the probe script; policy.html also carries what the policy
// must refuse (an inline script and a style attribute) beside elements the probe styles.

const k_probe_html = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>probe</title>
    <script type="module" crossorigin src="/assets/probe.js"></script>
  </head>
  <body></body>
</html>
`;

const k_policy_html = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>policy probe</title>
    <script type="module" crossorigin src="/assets/probe.js"></script>
    <script>window.__quilloraInlineRan = true;</script>
  </head>
  <body>
    <div id="styled-in-markup" style="color: rgb(255, 0, 0)">styled in markup</div>
    <div id="styled-by-script">styled by script</div>
  </body>
</html>
`;

export interface ProbeSite {
  dir: string;
  remove(): Promise<void>;
}

// `pages`: more pages for the site, by file name; "/assets/main.css" and "/assets/main.js" in
// them are replaced by the built style sheet's and script's hashed paths, so that they load what
// the program ships.
// `scripts`: more module scripts for those pages, by asset name (served as "/assets/<name>"),
// each bundled from its entry file (a path under the front-end folder). A suite that mounts one
// area of a page on its own serves that area's mount this way, under the same policy.
export async function buildProbeSite(
  dist: string,
  pages: Record<string, string> = {},
  scripts: Record<string, string> = {},
): Promise<ProbeSite> {
  const dir = await mkdtemp(path.join(tmpdir(), "quillora-probe-site-"));
  await cp(dist, dir, { recursive: true });
  // The compiled suite runs from the build tree, with the front-end folder as its working
  // directory (run_tests.mjs), where the probe's sources are.
  const frontend = path.resolve(process.cwd());
  const entries = { "probe.js": path.join("tests", "browser", "probe", "probe_page.ts"), ...scripts };
  for (const [name, entry] of Object.entries(entries)) {
    await esbuild.build({
      absWorkingDir: frontend,
      entryPoints: [path.join(frontend, entry)],
      outfile: path.join(dir, "assets", name),
      bundle: true,
      format: "esm",
      target: "es2022",
      logLevel: "warning",
    });
  }
  await writeFile(path.join(dir, "probe.html"), k_probe_html);
  await writeFile(path.join(dir, "policy.html"), k_policy_html);
  const built = await readdir(path.join(dist, "assets"));
  const sheet = built.find((f) => /^main-.*\.css$/.test(f));
  const script = built.find((f) => /^main-.*\.js$/.test(f));
  for (const [name, html] of Object.entries(pages)) {
    if (sheet === undefined || script === undefined) throw new Error(`no script or style sheet in ${dist}`);
    const page = html
      .replaceAll('"/assets/main.css"', `"/assets/${sheet}"`)
      .replaceAll('"/assets/main.js"', `"/assets/${script}"`);
    await writeFile(path.join(dir, name), page);
  }
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

