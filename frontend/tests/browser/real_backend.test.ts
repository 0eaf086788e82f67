import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Page } from "playwright-core";
import { FakeBackend } from "./fake_backend.ts";
import { IpcHarnessLink } from "./ipc_harness_link.ts";
import { builtFrontEnd } from "./page_host.ts";
import { openWindow } from "./page_window.ts";
import { buildProbeSite, type ProbeSite } from "./probe_site.ts";
import { useBrowserAndHost } from "./suite_context.ts";

// The page's adapter against the program's own command table and state (tools/ipc_harness, named
// by CTest in QUILLORA_IPC_HARNESS): what the back end really sends must pass the page's checks,
// and its error values must reach the page unchanged.
const harness = process.env["QUILLORA_IPC_HARNESS"];

let site: ProbeSite | undefined;
const suite = useBrowserAndHost(async () => {
  site = await buildProbeSite(builtFrontEnd());
  return site.dir;
});
after(async () => site?.remove());

let link: IpcHarnessLink | undefined;
let backend: FakeBackend | undefined;
before(() => {
  if (!harness) return;
  const started = new IpcHarnessLink(harness);
  const fake = new FakeBackend((call) => started.request(call.label, call.command, call.args));
  started.onEvent = (event, _window, payload) => void fake.emit(event, payload);
  link = started;
  backend = fake;
});
after(async () => link?.stop());

type Outcome = { ok: boolean; value?: unknown; error?: unknown };
function call(page: Page, member: string, ...args: unknown[]): Promise<Outcome> {
  return page.evaluate(
    ([name, list]) =>
      (window as unknown as { __quilloraProbe: { call(m: string, a: unknown[]): Promise<Outcome> } })
        .__quilloraProbe.call(name, list),
    [member, args] as const,
  );
}

const skip = harness ? false : "QUILLORA_IPC_HARNESS is not set";

describe("the program's back end behind the page adapter", { skip }, () => {
  test("its snapshots pass the page's checks, and its events too", async () => {
    const win = await openWindow(suite.browser, backend!, "controls", `${suite.origin}/probe.html`);
    await win.page.waitForFunction(() => "__quilloraProbe" in window);
    await win.page.evaluate(() => {
      const w = window as unknown as { __quilloraProbe: { subscribeSession(): Promise<void> } };
      return w.__quilloraProbe.subscribeSession();
    });

    const state = await call(win.page, "getSessionState");
    assert.equal(state.ok, true, JSON.stringify(state));
    const snapshot = state.value as Record<string, unknown>;
    assert.equal(snapshot["phase"], "idle");
    assert.ok(!("source" in snapshot));

    const stopped = await call(win.page, "stopSession");
    assert.equal(stopped.ok, true, JSON.stringify(stopped));
    // stop_session also sends "session://state"; it passes the same check on the way in.
    await win.page.waitForFunction(() => {
      const w = window as unknown as { __quilloraProbe: { sessions: unknown[] } };
      return w.__quilloraProbe.sessions.length > 0;
    });
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });

  test("a command's AppError reaches the page unchanged", async () => {
    const win = await openWindow(suite.browser, backend!, "controls", `${suite.origin}/probe.html`);
    await win.page.waitForFunction(() => "__quilloraProbe" in window);
    const source = { type: "account", id: "authenticated-account" };
    const refused = await call(win.page, "startSession", { maxEndpointDelayMs: 10 }, source);
    assert.deepStrictEqual(refused, {
      ok: false,
      error: {
        code: "invalid_endpoint_delay",
        source: "session",
        message: "Endpoint delay must be between 500 and 3000 ms",
        recoverable: true,
        suggestedAction: "Choose a supported delay",
      },
    });
    await win.page.context().close();
  });
});
