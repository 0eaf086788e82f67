import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import { FakeBackend } from "./fake_backend.ts";
import { builtFrontEnd } from "./page_host.ts";
import { openWindow, violations, waitForError } from "./page_window.ts";
import { buildProbeSite, type ProbeSite } from "./probe_site.ts";
import { useBrowserAndHost } from "./suite_context.ts";

let site: ProbeSite | undefined;
const suite = useBrowserAndHost(async () => {
  site = await buildProbeSite(builtFrontEnd());
  return site.dir;
});
after(async () => site?.remove());

type Probe = Record<string, () => unknown>;
function probe<T>(page: import("playwright-core").Page, member: string): Promise<T> {
  return page.evaluate(
    (name) => (window as unknown as { __quilloraProbe: Probe }).__quilloraProbe[name]!(),
    member,
  ) as Promise<T>;
}

describe("checked events", () => {
  test("an invalid usage://state is not delivered, the next valid one is", async () => {
    const backend = new FakeBackend();
    const win = await openWindow(suite.browser, backend, "controls", `${suite.origin}/probe.html`);
    await win.page.waitForFunction(() => "__quilloraProbe" in window);
    await probe(win.page, "subscribeUsage");
    await backend.emit("usage://state", { phase: "paused", billableSeconds: 1 });
    await backend.emit("usage://state", { phase: "active", billableSeconds: 2, leaseId: null, extra: 1 });
    const delivered = await win.page.evaluate(
      () => (window as unknown as { __quilloraProbe: { usage: unknown[] } }).__quilloraProbe.usage,
    );
    assert.deepStrictEqual(delivered, [{ phase: "active", billableSeconds: 2 }]);
    await waitForError(win, "Invalid usage phase");
    assert.equal(backend.subscribersOf("usage://state").length, 1);
    await win.page.context().close();
  });
});

describe("the pages' policy", () => {
  test("blocks inline script, style attributes, requests and code from text", async () => {
    const backend = new FakeBackend();
    const win = await openWindow(suite.browser, backend, "controls", `${suite.origin}/policy.html`);
    await win.page.waitForFunction(() => "__quilloraProbe" in window);
    assert.match(win.policy ?? "", /default-src 'self'/);

    assert.equal(await probe(win.page, "inlineScriptRan"), false);
    assert.notEqual(await probe(win.page, "markupStyleColor"), "rgb(255, 0, 0)");
    assert.equal(await probe(win.page, "fetchOwnPage"), "blocked");
    assert.equal(await probe(win.page, "codeFromText"), "blocked");

    const directives = (await violations(win.page)).map((v) => v.directive);
    for (const directive of ["script-src-elem", "style-src-attr", "connect-src", "script-src"]) {
      assert.ok(directives.includes(directive), `no ${directive} violation in ${JSON.stringify(directives)}`);
    }
    await win.page.context().close();
  });

  test("allows style written by script and audio from a blob: address", async () => {
    const backend = new FakeBackend();
    const win = await openWindow(suite.browser, backend, "controls", `${suite.origin}/policy.html`);
    await win.page.waitForFunction(() => "__quilloraProbe" in window);
    assert.deepStrictEqual(await probe(win.page, "scriptStyle"), { color: "rgb(0, 128, 0)", width: "37px" });
    assert.equal(await probe(win.page, "blobAudio"), "loaded 0.1 s");
    const blocked = (await violations(win.page)).filter((v) => v.directive === "media-src");
    assert.deepStrictEqual(blocked, []);
    await win.page.context().close();
  });
});
