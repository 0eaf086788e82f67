import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { FakeBackend } from "./fake_backend.ts";
import { IpcHarnessLink } from "./ipc_harness_link.ts";
import { builtFrontEnd } from "./page_host.ts";
import { mountCompleted, openWindow } from "./page_window.ts";
import { useBrowserAndHost } from "./suite_context.ts";

// The controls page against the program's own command table, state and session chain
// (tools/ipc_harness, named by CTest in QUILLORA_IPC_HARNESS), in two set-ups:
//  --fake-session    a signed-in desktop whose sessions run the real coordinator, speech-to-text
//                    manager, provider connection and audio path, with local stand-ins for the
//                    servers and the test tone as microphone;
//  --hosted-session  the program's own device sign-in and usage metering as well, against fake
//                    hosted functions, relay and provider, with the program's event bridges
//                    sending their events as they come.
const harness = process.env["QUILLORA_IPC_HARNESS"];
const suite = useBrowserAndHost(async () => builtFrontEnd());

// A harness in `mode` behind a fake shell, with the controls window's events, in order, by name.
interface HarnessRun {
  link: IpcHarnessLink;
  backend: FakeBackend;
  events: Map<string, string[]>;
}
function startHarness(mode: string): HarnessRun {
  const link = new IpcHarnessLink(harness!, [mode]);
  const backend = new FakeBackend((call) => link.request(call.label, call.command, call.args));
  const events = new Map<string, string[]>();
  link.onEvent = (event, window, payload) => {
    if (window !== "controls") return;
    const phase = (payload as { phase?: unknown; status?: unknown } | null) ?? {};
    const seen = events.get(event) ?? [];
    seen.push(String(phase.phase ?? phase.status));
    events.set(event, seen);
    void backend.emit(event, payload);
  };
  return { link, backend, events };
}

const runs: HarnessRun[] = [];
after(async () => {
  for (const run of runs.splice(0)) await run.link.stop();
});

let fakeSession: HarnessRun | undefined;
let backend: FakeBackend | undefined;
before(() => {
  if (!harness) return;
  fakeSession = startHarness("--fake-session");
  runs.push(fakeSession);
  backend = fakeSession.backend;
});
// The session snapshots the fake-session back end sent to the controls window, in order.
const sessionEvents = () => fakeSession?.events.get("session://state") ?? [];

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
    assert.deepStrictEqual(sessionEvents(), ["running"]);

    // A settings change while it runs: the back end stops it and starts it with the new delay.
    await win.page.click("#btn-settings");
    await win.page.waitForSelector("#settings-overlay.visible");
    await win.page.click('.delay-opt[data-delay="3000"]');
    await win.page.click("#btn-settings-save");
    await win.page.waitForFunction(() => !document.getElementById("settings-overlay")!.classList.contains("visible"));
    await barReads("Stop", "connected");
    assert.deepStrictEqual(sessionEvents(), ["running", "idle", "running"]);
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
    assert.deepStrictEqual(sessionEvents(), ["running", "idle", "running", "idle"]);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});

describe("the controls page behind the program's own sign-in and usage", { skip }, () => {
  test("it signs in, shows the account's time, and runs a metered session", async () => {
    const run = startHarness("--hosted-session");
    runs.push(run);
    const win = await openWindow(suite.browser, run.backend, "controls", `${suite.origin}/controls.html`);
    await mountCompleted(win.page);

    // Signed out at first: the panel asks for a sign-in by itself, and the service approves it at
    // the program's first poll.
    await win.page.waitForFunction(
      () => document.getElementById("auth-panel")!.getAttribute("data-auth-state") === "signed_in",
      undefined,
      { timeout: 30_000 },
    );
    assert.deepStrictEqual(run.events.get("auth://state")?.slice(-1), ["signed_in"]);

    // The account's time as the service's summary has it, and a start allowed.
    const usage = () =>
      win.page.evaluate(() => ({
        phase: document.getElementById("usage-status")!.getAttribute("data-usage-phase"),
        short: document.getElementById("usage-status")!.getAttribute("title"),
        detail: document.getElementById("usage-detail")!.textContent,
      }));
    const usageReads = (phase: string) =>
      win.page.waitForFunction(
        (p) => document.getElementById("usage-status")!.getAttribute("data-usage-phase") === p,
        phase,
      );
    await usageReads("stopped");
    assert.deepStrictEqual(await usage(), { phase: "stopped", short: "Usage ready", detail: "1:00:00 remaining." });
    const startable = () =>
      win.page.waitForFunction(
        (b) =>
          document.getElementById("stt-toggle")!.textContent === b &&
          !(document.getElementById("stt-toggle") as HTMLButtonElement).disabled,
        "Start",
      );
    await startable();

    // Start: a lease prepared and activated at the service, the session running on it.
    await win.page.click("#stt-toggle");
    await win.page.waitForFunction(
      () =>
        document.getElementById("stt-toggle")!.textContent === "Stop" &&
        document.getElementById("stt-status-text")!.textContent === "STT: connected",
    );
    await usageReads("active");
    assert.deepStrictEqual(await usage(), { phase: "active", short: "Usage active", detail: "1:00:00 remaining." });
    const leasePhases = run.events.get("usage://state") ?? [];
    assert.ok(leasePhases.includes("prepared") && leasePhases.includes("active"), leasePhases.join(" "));

    // Stop: the lease stopped, the time still the account's, a new start allowed.
    await win.page.click("#stt-toggle");
    await startable();
    await usageReads("stopped");
    assert.deepStrictEqual(run.events.get("session://state"), ["running", "idle"]);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});
