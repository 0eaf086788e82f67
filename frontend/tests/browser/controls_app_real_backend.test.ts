import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { FakeBackend } from "./fake_backend.ts";
import { IpcHarnessLink } from "./ipc_harness_link.ts";
import { builtFrontEnd } from "./page_host.ts";
import { mountCompleted, openWindow } from "./page_window.ts";
import { useBrowserAndHost } from "./suite_context.ts";

// The controls page against the program's own command table, state and session chain
// (tools/ipc_harness --fake-session, named by CTest in QUILLORA_IPC_HARNESS): a signed-in desktop
// whose sessions run the real coordinator, speech-to-text manager, provider connection and audio
// path, with local stand-ins for the servers and the test tone as microphone.
const harness = process.env["QUILLORA_IPC_HARNESS"];
const suite = useBrowserAndHost(async () => builtFrontEnd());

let link: IpcHarnessLink | undefined;
let backend: FakeBackend | undefined;
// The session snapshots the back end sent to the controls window, in order.
const sessionEvents: string[] = [];
before(() => {
  if (!harness) return;
  const started = new IpcHarnessLink(harness, ["--fake-session"]);
  const fake = new FakeBackend((call) => started.request(call.label, call.command, call.args));
  // The one command this build's back end cannot answer for a signed-in desktop (its summary
  // refresh is not built); the usage view then works from the usage state alone.
  fake.reply("get_entitlements", () => []);
  started.onEvent = (event, window, payload) => {
    if (window !== "controls") return;
    if (event === "session://state") sessionEvents.push(String((payload as { phase?: unknown }).phase));
    void fake.emit(event, payload);
  };
  link = started;
  backend = fake;
});
after(async () => link?.stop());

const skip = harness ? false : "QUILLORA_IPC_HARNESS is not set";

describe("the controls page behind the program's back end", { skip }, () => {
  test("Start and Stop run a session, and the status line follows the back end's snapshots", async () => {
    const win = await openWindow(suite.browser, backend!, "controls", `${suite.origin}/controls.html`);
    await mountCompleted(win.page);
    const bar = () =>
      win.page.evaluate(() => ({
        button: document.getElementById("stt-toggle")!.textContent,
        status: document.getElementById("stt-status-text")!.textContent,
        dot: document.getElementById("stt-dot")!.className,
      }));
    const barReads = (button: string, connection: string) =>
      win.page.waitForFunction(
        ([b, c]) =>
          document.getElementById("stt-toggle")!.textContent === b &&
          document.getElementById("stt-status-text")!.textContent === `STT: ${c}` &&
          !(document.getElementById("stt-toggle") as HTMLButtonElement).disabled,
        [button, connection] as const,
      );

    // Signed in, nothing running, usage stopped: the bar offers a start.
    await barReads("Start", "disconnected");
    assert.equal(await win.page.getAttribute("#auth-panel", "data-auth-state"), "signed_in");

    await win.page.click("#stt-toggle");
    await barReads("Stop", "connected");
    assert.deepStrictEqual(await bar(), { button: "Stop", status: "STT: connected", dot: "status-dot connected" });
    assert.deepStrictEqual(sessionEvents, ["running"]);

    // A settings change while it runs: the back end stops it and starts it with the new delay.
    await win.page.click("#btn-settings");
    await win.page.waitForSelector("#settings-overlay.visible");
    await win.page.click('.delay-opt[data-delay="3000"]');
    await win.page.click("#btn-settings-save");
    await win.page.waitForFunction(() => !document.getElementById("settings-overlay")!.classList.contains("visible"));
    await barReads("Stop", "connected");
    assert.deepStrictEqual(sessionEvents, ["running", "idle", "running"]);
    const starts = backend!.callsOf("controls", "start_session").map((c) => c.args);
    const source = { type: "account", id: "authenticated-account" };
    const settings = { langA: "en", langB: "ko", maxEndpointDelayMs: 1500, ttsEnabled: false };
    assert.deepStrictEqual(starts, [
      { settings, source },
      { settings: { ...settings, maxEndpointDelayMs: 3000 }, source },
    ]);

    await win.page.click("#stt-toggle");
    await barReads("Start", "disconnected");
    assert.deepStrictEqual(await bar(), { button: "Start", status: "STT: disconnected", dot: "status-dot disconnected" });
    assert.deepStrictEqual(sessionEvents, ["running", "idle", "running", "idle"]);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});
