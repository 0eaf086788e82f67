import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, describe, test } from "node:test";
import type { Page } from "playwright-core";
import { CommandFailure, FakeBackend, Gate, type Call } from "./fake_backend.ts";
import { builtFrontEnd } from "./page_host.ts";
import { openWindow, waitForError, type OpenOptions, type PageWindow } from "./page_window.ts";
import { buildProbeSite, type ProbeSite } from "./probe_site.ts";
import { useBrowserAndHost } from "./suite_context.ts";

// The controls page's usage gauge and panel and its session items in Chromium, under the pages'
// policy, over the built controls.html whose module script is the mount of these two areas
// (mounts/usage_session_mount.ts), with a scripted back end behind the shell's page interface.
// The test stands in for the settings dialog and the sign-in panel through
// `window.__usageSession`; where time matters Playwright's clock runs the page's timers.

let site: ProbeSite | undefined;
const suite = useBrowserAndHost(async () => {
  const dist = builtFrontEnd();
  const html = await readFile(path.join(dist, "controls.html"), "utf8");
  const page = html.replace(/\/assets\/main-[^"]*\.js/, "/assets/usage_session_mount.js");
  assert.notEqual(page, html, "the built controls page loads no main script");
  site = await buildProbeSite(
    dist,
    { "usage-session.html": page },
    { "usage_session_mount.js": path.join("tests", "browser", "mounts", "usage_session_mount.ts") },
  );
  return site.dir;
});
after(async () => site?.remove());

const k_saved = { langA: "en", langB: "ko", maxEndpointDelayMs: 800, ttsEnabled: false };
const k_newer = { langA: "en", langB: "ja", maxEndpointDelayMs: 800, ttsEnabled: false };
const k_newest = { langA: "de", langB: "ja", maxEndpointDelayMs: 1200, ttsEnabled: true };
const k_account = { type: "account", id: "authenticated-account" };
const k_wallet = { type: "wallet", id: "wallet-7" };
const k_in_use_text =
  "This time source is already in use on another device. Stop it there or retry in about 15 seconds.";
const k_fallback_text = "The session could not be restarted. Please retry.";
const k_period_end = "2026-05-01T12:30:00Z";

function session(phase: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return { phase, ...k_saved, activeInputs: [], sttConnection: "disconnected", ...extra };
}

function usage(phase: string, remainingSeconds?: number): Record<string, unknown> {
  return { phase, leaseId: null, leaseVersion: null, billableSeconds: 0, lastHeartbeatAt: null, remainingSeconds: remainingSeconds ?? null };
}

function entitlement(remainingSeconds: number, periodEnd?: string): Record<string, unknown> {
  return { source: k_account, displayName: "Quillora account", remainingSeconds, ...(periodEnd ? { periodEnd } : {}) };
}

function appError(code: string, message: string): Record<string, unknown> {
  return { code, source: "session", message, recoverable: true, suggestedAction: null };
}

// The running session that a start answers: the settings and source it was sent.
function startedFrom(call: Call): Record<string, unknown> {
  const settings = call.args["settings"] as Record<string, unknown>;
  return session("running", { ...settings, source: call.args["source"], sttConnection: "connected" });
}

interface Bar {
  backend: FakeBackend;
  win: PageWindow;
  page: Page;
}

// A back end that answers the start-up fetches (idle session, stopped usage with ten minutes)
// and starts and stops sessions; `script` changes it before the page loads.
function standardBackend(script: (backend: FakeBackend) => void = () => undefined): FakeBackend {
  const backend = new FakeBackend();
  backend.reply("get_session_state", () => session("idle"));
  backend.reply("get_usage_state", () => usage("stopped", 600));
  backend.reply("get_entitlements", () => [entitlement(600)]);
  backend.reply("start_session", startedFrom);
  backend.reply("stop_session", () => session("idle"));
  script(backend);
  return backend;
}

// A back end whose session runs at start-up, holding the wallet source.
function runningBackend(script: (backend: FakeBackend) => void = () => undefined): FakeBackend {
  return standardBackend((b) => {
    b.reply("get_session_state", () => session("running", { source: k_wallet, sttConnection: "connected" }));
    script(b);
  });
}

// Starts answer only once `gate` opens for the first of them.
function holdFirstStart(backend: FakeBackend, gate: Gate): void {
  backend.reply("start_session", async (call) => {
    if (countOf(backend, "start_session") === 1) await gate.opened;
    return startedFrom(call);
  });
}

// The commands of settings restarts of the wallet session, one stop and start per settings value.
function restartsWith(...settings: unknown[]): Array<{ command: string; args: Record<string, unknown> }> {
  return settings.flatMap((value) => [
    { command: "stop_session", args: {} },
    { command: "start_session", args: { settings: value as Record<string, unknown>, source: k_wallet } },
  ]);
}

async function openBar(backend: FakeBackend, options: OpenOptions = {}, waitForInit = true): Promise<Bar> {
  const win = await openWindow(suite.browser, backend, "controls", `${suite.origin}/usage-session.html`, options);
  if (waitForInit) await initDone(win.page);
  return { backend, win, page: win.page };
}

interface Harness {
  init: { session: unknown; usage: unknown };
  changed: number;
  applied: Array<{ state: string; error?: unknown }>;
  setSaved(settings: unknown): void;
  setAuthEnabled(signedIn: boolean): void;
  applySettings(settings: unknown): number;
  toggle(): Promise<void>;
  canStart(): boolean;
  selectedSource(): unknown;
  destroy(): void;
  constructWithout(view: "usage" | "session", id: string, asSpan: boolean): string | null;
}

function harness(page: Page): Promise<Harness> {
  return page.evaluate(() => {
    const h = (window as unknown as { __usageSession: Harness }).__usageSession;
    return JSON.parse(JSON.stringify({ init: h.init, changed: h.changed, applied: h.applied })) as Harness;
  });
}

async function initDone(page: Page): Promise<void> {
  await page.waitForFunction(() => {
    const h = (window as unknown as { __usageSession?: Harness }).__usageSession;
    return h !== undefined && h.init.session !== "pending" && h.init.usage !== "pending";
  });
}

function signIn(page: Page, signedIn = true): Promise<void> {
  return page.evaluate((v) => (window as unknown as { __usageSession: Harness }).__usageSession.setAuthEnabled(v), signedIn);
}

// A signed-in bar whose gate is open: the refresh after the sign-in has answered.
async function signedInBar(backend: FakeBackend, options: OpenOptions = {}): Promise<Bar> {
  const bar = await openBar(backend, options);
  await signIn(bar.page);
  await bar.page.waitForFunction(() => !(document.getElementById("stt-toggle") as HTMLButtonElement).disabled);
  return bar;
}

function canStart(page: Page): Promise<boolean> {
  return page.evaluate(() => (window as unknown as { __usageSession: Harness }).__usageSession.canStart());
}

function toggle(page: Page): Promise<void> {
  return page.evaluate(() => (window as unknown as { __usageSession: Harness }).__usageSession.toggle());
}

function applySettings(page: Page, settings: unknown): Promise<number> {
  return page.evaluate((s) => (window as unknown as { __usageSession: Harness }).__usageSession.applySettings(s), settings);
}

async function applied(page: Page, index: number): Promise<{ state: string; error?: unknown }> {
  const h = await harness(page);
  const outcome = h.applied[index];
  if (outcome === undefined) throw new Error(`no applySettings call ${index}`);
  return outcome;
}

async function appliedSettled(page: Page, index: number): Promise<{ state: string; error?: unknown }> {
  await page.waitForFunction(
    (i) => (window as unknown as { __usageSession: Harness }).__usageSession.applied[i]?.state !== "pending",
    index,
  );
  return applied(page, index);
}

interface BarState {
  button: string | null;
  disabled: boolean;
  classes: string;
  status: string | null;
  title: string;
  label: string | null;
  role: string | null;
  dot: string | null;
  tts: string | null;
}

function barState(page: Page): Promise<BarState> {
  return page.evaluate(() => {
    const button = document.getElementById("stt-toggle") as HTMLButtonElement;
    const status = document.getElementById("stt-status-text") as HTMLElement;
    return {
      button: button.textContent,
      disabled: button.disabled,
      classes: button.className,
      status: status.textContent,
      title: status.title,
      label: status.getAttribute("aria-label"),
      role: status.getAttribute("role"),
      dot: document.getElementById("stt-dot")?.getAttribute("class") ?? null,
      tts: document.getElementById("tts-status-text")?.textContent ?? null,
    };
  });
}

interface GaugeState {
  phase: string | null;
  label: string | null;
  title: string | null;
  detail: string | null;
  recovery: string | null;
}

function gaugeState(page: Page): Promise<GaugeState> {
  return page.evaluate(() => {
    const gauge = document.getElementById("usage-status") as HTMLElement;
    return {
      phase: gauge.getAttribute("data-usage-phase"),
      label: gauge.getAttribute("aria-label"),
      title: gauge.getAttribute("title"),
      detail: document.getElementById("usage-detail")?.textContent ?? null,
      recovery: gauge.getAttribute("data-recovery-seconds"),
    };
  });
}

function commands(backend: FakeBackend, ...names: string[]): Array<{ command: string; args: Record<string, unknown> }> {
  return backend.calls.filter((c) => names.includes(c.command)).map((c) => ({ command: c.command, args: c.args }));
}

function countOf(backend: FakeBackend, command: string): number {
  return backend.callsOf("controls", command).length;
}

function waitForCount(backend: FakeBackend, command: string, count: number): Promise<void> {
  return backend.waitForCalls(() => countOf(backend, command) >= count);
}

async function waitForButton(page: Page, text: string, disabled: boolean): Promise<void> {
  await page.waitForFunction(
    ([t, d]) => {
      const button = document.getElementById("stt-toggle") as HTMLButtonElement;
      return button.textContent === t && button.disabled === d;
    },
    [text, disabled] as const,
  );
}

function waitForGauge(page: Page, phase: string): Promise<unknown> {
  return page.waitForFunction((p) => document.getElementById("usage-status")?.getAttribute("data-usage-phase") === p, phase);
}

async function close(bar: Bar): Promise<void> {
  assert.deepStrictEqual(bar.win.errors, []);
  await bar.page.context().close();
}

describe("the markup and the first renders", () => {
  test("the status bar items, the gauge and the usage panel stand as the page gives them", async () => {
    const held = new Gate();
    const backend = standardBackend((b) => {
      b.reply("get_session_state", async () => {
        await held.opened;
        return session("idle");
      });
    });
    const bar = await openBar(backend, {}, false);
    await backend.waitForCalls((calls) => calls.some((c) => c.command === "get_session_state"));
    // The compact account area that opens the bar is the sign-in suites' to check.
    const items = await bar.page.$$eval("#status-bar > :not(#auth-compact)", (elements) =>
      elements.map((el) => ({
        tag: el.tagName.toLowerCase(),
        id: el.id,
        classes: el.getAttribute("class"),
        text: el.id === "usage-status" ? null : el.textContent,
        role: el.getAttribute("role"),
        live: el.getAttribute("aria-live"),
      })),
    );
    const item = (tag: string, id: string, classes: string | null, text: string | null, role: string | null = null, live: string | null = null) => ({ tag, id, classes, text, role, live });
    assert.deepStrictEqual(items, [
      item("span", "usage-status", null, null, "img"),
      item("span", "", "separator", "|"),
      item("span", "stt-dot", "status-dot", ""),
      item("span", "stt-status-text", null, "STT: Idle", "status", "polite"),
      item("button", "stt-toggle", "stt-toggle-btn stopped", "Start"),
      item("span", "", "separator", "|"),
      item("span", "tts-status-text", null, "TTS: Off"),
      item("span", "", "separator", "|"),
      item("span", "audio-source-text", null, "Mic"),
      item("span", "", "separator", "|"),
      item("button", "btn-settings", "settings-btn", "⚙"),
    ]);
    assert.equal(await bar.page.getAttribute("#status-bar", "aria-label"), "Session controls");
    assert.equal(await bar.page.$eval("#stt-toggle", (b) => (b as HTMLButtonElement).type), "button");
    const icon = await bar.page.$eval("#usage-status svg", (svg) => ({
      size: [svg.getAttribute("width"), svg.getAttribute("height"), svg.getAttribute("viewBox")],
      shapes: [...svg.children].map((c) => [c.tagName, c.getAttribute("class"), c.getAttribute("cx"), c.getAttribute("cy"), c.getAttribute("r"), c.getAttribute("d")]),
    }));
    assert.deepStrictEqual(icon, {
      size: ["18", "18", "0 0 20 20"],
      shapes: [
        ["circle", "usage-track", "10", "10", "7.5", null],
        ["circle", "usage-progress", "10", "10", "7.5", null],
        ["path", "usage-check", null, null, null, "M6.4 10.2 9 12.7l4.8-5.2"],
        ["path", "usage-alert", null, null, null, "M6.8 6.8l6.4 6.4m0-6.4-6.4 6.4"],
      ],
    });
    // Before either area has rendered: the markup's own texts.
    assert.deepStrictEqual(await gaugeState(bar.page), {
      phase: "unavailable", label: "Usage unavailable", title: "Usage unavailable", detail: "Checking usage…", recovery: null,
    });
    const panel = await bar.page.$eval(".settings-scroll", (scroll) =>
      [...scroll.children].map((c) => [c.id, c.getAttribute("class"), [...c.children].map((g) => [g.id, g.textContent, g.getAttribute("role"), g.getAttribute("aria-live")])]),
    );
    assert.deepStrictEqual(panel.slice(0, 2), [
      ["settings-error", null, []],
      ["", "settings-usage", [["usage-title", "Usage", null, null], ["usage-detail", "Checking usage…", "status", "polite"]]],
    ]);
    // A click before the session start-up has hooked the button sends nothing.
    await bar.page.click("#stt-toggle");
    held.open();
    await initDone(bar.page);
    assert.deepStrictEqual(await barState(bar.page), {
      button: "Start", disabled: true, classes: "stt-toggle-btn stopped", status: "STT: disconnected",
      title: "STT: disconnected", label: "STT: disconnected", role: "status", dot: "status-dot disconnected", tts: "TTS: Off",
    });
    assert.equal(countOf(backend, "start_session"), 0);
    await close(bar);
  });

  test("the gauge shows loading until the start-up fetch answers, then the account", async () => {
    const held = new Gate();
    const backend = standardBackend((b) => {
      b.reply("get_usage_state", async () => {
        await held.opened;
        return usage("stopped");
      });
      b.reply("get_entitlements", () => [entitlement(5400, k_period_end), entitlement(1)]);
    });
    const bar = await openBar(backend, {}, false);
    await waitForGauge(bar.page, "loading");
    assert.deepStrictEqual(await gaugeState(bar.page), {
      phase: "loading", label: "Checking usage…", title: "Checking usage…", detail: "Loading account usage.", recovery: null,
    });
    const changedWhileLoading = (await harness(bar.page)).changed;
    held.open();
    await initDone(bar.page);
    const shown = await bar.page.evaluate((t) => new Date(t).toLocaleString(), k_period_end);
    assert.deepStrictEqual(await gaugeState(bar.page), {
      phase: "stopped", label: "Usage ready", title: "Usage ready", detail: `1:30:00 remaining. Period ends ${shown}.`, recovery: null,
    });
    const h = await harness(bar.page);
    assert.deepStrictEqual(h.init, { session: "ok", usage: "ok" });
    // The loading render does not count as a change; the applied usage does.
    assert.equal(changedWhileLoading, 0);
    assert.equal(h.changed, 1);
    await close(bar);
  });

  test("a view without one of its elements fails with the element's selector", async () => {
    const bar = await openBar(standardBackend());
    const cases: Array<{ view: "usage" | "session"; id: string; asSpan?: boolean; error: string | null }> = [
      { view: "usage", id: "usage-status", error: "Missing usage element: #usage-status" },
      { view: "usage", id: "usage-detail", error: "Missing usage element: #usage-detail" },
      { view: "usage", id: "stt-toggle", error: null },
      { view: "session", id: "stt-toggle", error: "Missing session element: #stt-toggle" },
      { view: "session", id: "stt-toggle", asSpan: true, error: "Missing session element: #stt-toggle" },
      { view: "session", id: "stt-status-text", error: "Missing session element: #stt-status-text" },
      { view: "session", id: "stt-dot", error: "Missing session element: #stt-dot" },
      { view: "session", id: "tts-status-text", error: "Missing session element: #tts-status-text" },
      { view: "session", id: "usage-status", error: null },
    ];
    for (const c of cases) {
      const error = await bar.page.evaluate(
        ([view, id, asSpan]) =>
          (window as unknown as { __usageSession: Harness }).__usageSession.constructWithout(view, id, asSpan),
        [c.view, c.id, c.asSpan ?? false] as const,
      );
      assert.equal(error, c.error, JSON.stringify(c));
    }
    await close(bar);
  });

  test("a failing session fetch leaves the bar as its markup, unhooked and unsubscribed", async () => {
    const backend = standardBackend((b) => {
      b.reply("get_session_state", () => {
        throw new CommandFailure("get_session_state not allowed on window controls");
      });
    });
    const bar = await openBar(backend);
    const h = await harness(bar.page);
    assert.equal(h.init.session, "get_session_state not allowed on window controls");
    assert.equal(h.init.usage, "ok");
    for (const event of ["session://state", "stt://connection", "tts://state", "app://error"]) {
      assert.deepStrictEqual(backend.subscribersOf(event), [], event);
    }
    await signIn(bar.page);
    await waitForCount(backend, "get_usage_state", 2);
    await bar.page.click("#stt-toggle", { force: true });
    assert.equal(countOf(backend, "start_session"), 0);
    const state = await barState(bar.page);
    assert.deepStrictEqual([state.status, state.button, state.classes, state.tts], ["STT: Idle", "Start", "stt-toggle-btn stopped", "TTS: Off"]);
    // The usage area started regardless.
    assert.equal((await gaugeState(bar.page)).phase, "stopped");
    await close(bar);
  });
});

describe("the start gate and the start", () => {
  test("a start needs the sign-in and a stopped, unblocked usage, and sends the saved settings with the account", async () => {
    const backend = standardBackend();
    const bar = await openBar(backend);
    const { page } = bar;
    // Signed out: no source, no start, a disabled button; a toggle does nothing.
    assert.equal(await canStart(page), false);
    assert.equal(await page.evaluate(() => (window as unknown as { __usageSession: Harness }).__usageSession.selectedSource()), null);
    assert.equal((await barState(page)).disabled, true);
    await toggle(page);
    assert.equal(countOf(backend, "start_session"), 0);

    await signIn(page);
    await waitForButton(page, "Start", false);
    assert.equal(countOf(backend, "get_usage_state"), 2, "the sign-in refreshes");
    assert.deepStrictEqual(await page.evaluate(() => (window as unknown as { __usageSession: Harness }).__usageSession.selectedSource()), k_account);

    // Only the stopped phase opens the gate.
    for (const phase of ["prepared", "active", "recovering", "exhausted", "stopped"]) {
      await backend.emit("usage://state", usage(phase, 600));
      const open = phase === "stopped";
      assert.equal(await canStart(page), open, phase);
      assert.equal((await barState(page)).disabled, !open, phase);
    }

    // The settings are those saved at the moment of the click.
    await page.evaluate((s) => (window as unknown as { __usageSession: Harness }).__usageSession.setSaved(s), k_newer);
    await page.click("#stt-toggle");
    await waitForButton(page, "Stop", false);
    assert.deepStrictEqual(commands(backend, "start_session"), [
      { command: "start_session", args: { settings: k_newer, source: k_account } },
    ]);
    const running = await barState(page);
    assert.deepStrictEqual([running.classes, running.status, running.dot], ["stt-toggle-btn running", "STT: connected", "status-dot connected"]);

    // Stop is offered while running whatever the gate says.
    await backend.emit("usage://state", usage("active", 590));
    assert.equal((await barState(page)).disabled, false);
    await page.click("#stt-toggle");
    await waitForButton(page, "Start", true);
    assert.equal(countOf(backend, "stop_session"), 1);

    // Signing out closes the gate and forgets the source.
    await backend.emit("usage://state", usage("stopped", 590));
    await waitForButton(page, "Start", false);
    await signIn(page, false);
    assert.equal(await canStart(page), false);
    assert.equal((await barState(page)).disabled, true);
    assert.equal((await gaugeState(page)).phase, "unavailable");
    await close(bar);
  });

  test("a double click, and a second toggle while one runs, send one command", async () => {
    const held = new Gate();
    const backend = standardBackend((b) => {
      b.reply("start_session", async (call) => {
        await held.opened;
        return startedFrom(call);
      });
    });
    const bar = await signedInBar(backend);
    await bar.page.dblclick("#stt-toggle");
    await waitForCount(backend, "start_session", 1);
    // Busy: the button is disabled while the start is under way.
    assert.equal((await barState(bar.page)).disabled, true);
    await bar.page.evaluate(() => {
      const h = (window as unknown as { __usageSession: Harness }).__usageSession;
      void h.toggle();
      void h.toggle();
    });
    held.open();
    await waitForButton(bar.page, "Stop", false);
    assert.equal(countOf(backend, "start_session"), 1);
    assert.equal(countOf(backend, "stop_session"), 0);
    await close(bar);
  });
});

describe("drawing the session", () => {
  test("the button by phase, sign-in and gate", async () => {
    const bar = await openBar(standardBackend());
    const { page, backend } = bar;
    const cases: Array<{ phase: string; signedIn: boolean; usage: string; button: string; disabled: boolean; classes: string }> = [
      { phase: "running", signedIn: false, usage: "active", button: "Stop", disabled: false, classes: "stt-toggle-btn running" },
      { phase: "starting", signedIn: true, usage: "stopped", button: "Please wait…", disabled: true, classes: "stt-toggle-btn stopped" },
      { phase: "stopping", signedIn: true, usage: "stopped", button: "Please wait…", disabled: true, classes: "stt-toggle-btn stopped" },
      { phase: "stopping", signedIn: false, usage: "active", button: "Please wait…", disabled: true, classes: "stt-toggle-btn stopped" },
      { phase: "error", signedIn: false, usage: "stopped", button: "Start", disabled: true, classes: "stt-toggle-btn stopped" },
      { phase: "error", signedIn: true, usage: "stopped", button: "Start", disabled: false, classes: "stt-toggle-btn stopped" },
      { phase: "error", signedIn: true, usage: "exhausted", button: "Start", disabled: true, classes: "stt-toggle-btn stopped" },
      { phase: "idle", signedIn: true, usage: "prepared", button: "Start", disabled: true, classes: "stt-toggle-btn stopped" },
      { phase: "idle", signedIn: true, usage: "stopped", button: "Start", disabled: false, classes: "stt-toggle-btn stopped" },
    ];
    let signedIn = false;
    for (const c of cases) {
      if (c.signedIn !== signedIn) {
        await signIn(page, c.signedIn);
        signedIn = c.signedIn;
        if (signedIn) await waitForCount(backend, "get_usage_state", countOf(backend, "get_usage_state"));
      }
      await backend.emit("usage://state", usage(c.usage, 600));
      await backend.emit("session://state", session(c.phase));
      const state = await barState(page);
      assert.deepStrictEqual([state.button, state.disabled, state.classes], [c.button, c.disabled, c.classes], JSON.stringify(c));
    }
    await close(bar);
  });

  test("the status line and the dot follow the connection; a connection event changes nothing else", async () => {
    const bar = await openBar(standardBackend());
    const { page, backend } = bar;
    const colour = () => page.$eval("#stt-dot", (dot) => getComputedStyle(dot).backgroundColor);
    await backend.emit("session://state", session("running", { sttConnection: "connected" }));
    assert.deepStrictEqual(
      [(await barState(page)).status, (await barState(page)).dot, await colour()],
      ["STT: connected", "status-dot connected", "rgb(34, 197, 94)"],
    );
    await backend.emit("stt://connection", "failed");
    const failed = await barState(page);
    assert.deepStrictEqual(
      [failed.status, failed.label, failed.dot, failed.button, failed.classes, await colour()],
      ["STT: failed", "STT: failed", "status-dot failed", "Stop", "stt-toggle-btn running", "rgb(239, 68, 68)"],
    );
    // The next snapshot brings its own connection state.
    await backend.emit("session://state", session("running", { sttConnection: "reconnecting" }));
    assert.deepStrictEqual([(await barState(page)).status, (await barState(page)).dot], ["STT: reconnecting", "status-dot reconnecting"]);
    await backend.emit("stt://connection", "connected");
    await backend.emit("session://state", session("idle"));
    assert.deepStrictEqual([(await barState(page)).status, (await barState(page)).button], ["STT: disconnected", "Start"]);
    await close(bar);
  });

  test("the text-to-speech status", async () => {
    const bar = await openBar(standardBackend());
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ enabled: true, isPlaying: false, queueLength: 0 }, "TTS: Ready"],
      [{ enabled: true, isPlaying: true, queueLength: 2 }, "TTS: Playing (2)"],
      [{ enabled: true, isPlaying: false, queueLength: 3 }, "TTS: Ready (3)"],
      [{ enabled: true, isPlaying: true }, "TTS: Playing"],
      [{ enabled: false, isPlaying: true, queueLength: 4 }, "TTS: Off"],
    ];
    assert.equal((await barState(bar.page)).tts, "TTS: Off");
    for (const [status, text] of cases) {
      await bar.backend.emit("tts://state", { routeSettings: {}, ...status });
      assert.equal((await barState(bar.page)).tts, text, JSON.stringify(status));
    }
    await close(bar);
  });
});

describe("error texts in the status line", () => {
  test("an error event is shown by the rules, leaving the button and the dot, until the next redraw", async () => {
    const bar = await openBar(standardBackend());
    const { page, backend } = bar;
    await backend.emit("session://state", session("running", { sttConnection: "connected" }));
    const cases: Array<{ error: unknown; shown: string; label: string }> = [
      { error: appError("entitlement_in_use", "Entitlement is in use"), shown: `Error: ${k_in_use_text}`, label: k_in_use_text },
      { error: appError("usage_exhausted", "Available usage is exhausted"), shown: "STT: No usage", label: "Available usage is exhausted" },
      { error: "Edge usage is unavailable", shown: "STT: No usage", label: "Edge usage is unavailable" },
      { error: appError("lease", "the LEASE_EXHAUSTED code"), shown: "STT: No usage", label: "the LEASE_EXHAUSTED code" },
      { error: appError("stt", "usage\nexhausted"), shown: "Error: usage\nexhausted", label: "usage\nexhausted" },
      { error: appError("stt", " Provider unreachable "), shown: "Error:  Provider unreachable ", label: " Provider unreachable " },
      { error: { code: "stt_failed" }, shown: `Error: ${k_fallback_text}`, label: k_fallback_text },
      { error: {}, shown: `Error: ${k_fallback_text}`, label: k_fallback_text },
      { error: "   ", shown: `Error: ${k_fallback_text}`, label: k_fallback_text },
      { error: appError("stt", "\t"), shown: `Error: ${k_fallback_text}`, label: k_fallback_text },
    ];
    for (const c of cases) {
      await backend.emit("app://error", c.error);
      const state = await barState(page);
      assert.deepStrictEqual(
        [state.status, state.title, state.label, state.role, state.button, state.dot],
        [c.shown, c.label, c.label, "alert", "Stop", "status-dot connected"],
        JSON.stringify(c.error),
      );
    }
    // A redraw puts the connection text back, as a status again.
    await backend.emit("stt://connection", "connected");
    const state = await barState(page);
    assert.deepStrictEqual([state.status, state.title, state.label, state.role], ["STT: connected", "STT: connected", "STT: connected", "status"]);
    await close(bar);
  });

  test("a refused start shows its text; an in-use refusal blocks the source until usage is applied", async () => {
    const refresh = new Gate();
    let refusal: unknown = appError("entitlement_in_use", "Entitlement is in use");
    let usageCalls = 0;
    const backend = standardBackend((b) => {
      b.reply("start_session", () => {
        throw new CommandFailure(refusal);
      });
      b.reply("get_usage_state", async () => {
        usageCalls += 1;
        if (usageCalls === 3) await refresh.opened;
        return usage("stopped", 600);
      });
    });
    const bar = await signedInBar(backend);
    const { page } = bar;
    await page.click("#stt-toggle");
    // The block renders the gauge without usage and asks for a fresh usage at once.
    await waitForCount(backend, "get_usage_state", 3);
    await page.waitForFunction(() => document.getElementById("stt-status-text")?.getAttribute("role") === "alert");
    let state = await barState(page);
    assert.deepStrictEqual(
      [state.status, state.title, state.role, state.button, state.disabled],
      [`Error: ${k_in_use_text}`, k_in_use_text, "alert", "Start", true],
    );
    assert.equal(await canStart(page), false);
    assert.deepStrictEqual(await gaugeState(page), {
      phase: "stopped", label: "Usage ready", title: "Usage ready", detail: "10:00 remaining.", recovery: null,
    });
    refresh.open();
    await waitForButton(page, "Start", false);
    assert.equal((await barState(page)).status, "STT: disconnected");
    assert.equal(countOf(backend, "start_session"), 1);

    // Other refusals: the error's message, an exception's message, or the fallback sentence.
    const cases: Array<{ refusal: unknown; reply?: unknown; shown: string }> = [
      { refusal: appError("stt_connect_failed", "Usage allowance used up"), shown: "STT: No usage" },
      { refusal: "start_session not allowed on window controls", shown: "Error: start_session not allowed on window controls" },
      { refusal: null, reply: session("running", { source: null }), shown: "Error: Invalid entitlement source" },
      { refusal: appError("x", ""), shown: `Error: ${k_fallback_text}` },
    ];
    for (const c of cases) {
      refusal = c.refusal;
      if (c.reply !== undefined) backend.reply("start_session", () => c.reply);
      const before = countOf(backend, "start_session");
      await page.click("#stt-toggle");
      await waitForCount(backend, "start_session", before + 1);
      await page.waitForFunction(() => document.getElementById("stt-status-text")?.getAttribute("role") === "alert");
      state = await barState(page);
      assert.deepStrictEqual([state.status, state.role, state.button, state.disabled], [c.shown, "alert", "Start", false], JSON.stringify(c));
      // The held snapshot is unchanged and no usage refresh follows.
      assert.equal(countOf(backend, "get_usage_state"), 3);
      backend.reply("start_session", () => {
        throw new CommandFailure(refusal);
      });
      await backend.emit("stt://connection", "disconnected");
    }
    await close(bar);
  });
});

describe("settings changes", () => {
  test("equal settings send nothing; different ones while idle are adopted and sent by the next Start", async () => {
    const backend = standardBackend();
    const bar = await signedInBar(backend);
    const { page } = bar;
    const before = backend.calls.length;
    assert.deepStrictEqual(await appliedSettled(page, await applySettings(page, { ...k_saved })), { state: "done" });
    assert.deepStrictEqual(await appliedSettled(page, await applySettings(page, k_newer)), { state: "done" });
    assert.deepStrictEqual(backend.calls.slice(before), []);
    await page.evaluate((s) => (window as unknown as { __usageSession: Harness }).__usageSession.setSaved(s), k_newer);
    await page.click("#stt-toggle");
    await waitForButton(page, "Stop", false);
    assert.deepStrictEqual(commands(backend, "start_session", "stop_session"), [
      { command: "start_session", args: { settings: k_newer, source: k_account } },
    ]);
    // Saving what the session runs with sends nothing either.
    assert.deepStrictEqual(await appliedSettled(page, await applySettings(page, k_newer)), { state: "done" });
    assert.equal(countOf(backend, "stop_session"), 0);
    await close(bar);
  });

  test("a change while running stops and starts again with the running session's source", async () => {
    const backend = runningBackend();
    const bar = await signedInBar(backend);
    const { page } = bar;
    const index = await applySettings(page, k_newer);
    assert.deepStrictEqual(await appliedSettled(page, index), { state: "done" });
    assert.deepStrictEqual(commands(backend, "start_session", "stop_session"), restartsWith(k_newer));
    assert.deepStrictEqual([(await barState(page)).button, (await barState(page)).disabled], ["Stop", false]);
    // The restarted session's settings are now the applied ones.
    await appliedSettled(page, await applySettings(page, k_newer));
    assert.equal(countOf(backend, "stop_session"), 1);
    await close(bar);
  });

  test("a change while running waits after the stop until the gate opens, then starts", async () => {
    const backend = runningBackend((b) => {
      b.reply("get_usage_state", () => usage("active", 600));
    });
    const bar = await openBar(backend);
    const { page } = bar;
    await signIn(page);
    await waitForCount(backend, "get_usage_state", 2);
    await waitForGauge(page, "active");
    // The usage is still active after the stop: the change is parked.
    assert.deepStrictEqual(await appliedSettled(page, await applySettings(page, k_newer)), { state: "done" });
    assert.deepStrictEqual(commands(backend, "start_session", "stop_session"), [{ command: "stop_session", args: {} }]);
    await waitForButton(page, "Start", true);
    await backend.emit("usage://state", usage("stopped", 580));
    await waitForButton(page, "Stop", false);
    assert.deepStrictEqual(commands(backend, "start_session", "stop_session"), restartsWith(k_newer));
    await close(bar);
  });

  test("a Save during a restart is taken up by it: a second stop and start with the newer settings", async () => {
    const held = new Gate();
    const backend = runningBackend((b) => {
      holdFirstStart(b, held);
    });
    const bar = await signedInBar(backend);
    const { page } = bar;
    const first = await applySettings(page, k_newer);
    await waitForCount(backend, "start_session", 1);
    const second = await applySettings(page, k_newest);
    assert.deepStrictEqual([await applied(page, first), await applied(page, second)], [{ state: "pending" }, { state: "pending" }]);
    held.open();
    assert.deepStrictEqual(await appliedSettled(page, second), { state: "done" });
    assert.deepStrictEqual(await appliedSettled(page, first), { state: "done" });
    assert.deepStrictEqual(commands(backend, "start_session", "stop_session"), restartsWith(k_newer, k_newest));
    await close(bar);
  });

  test("a Save while a Start from the button is under way restarts the new session with the saved settings", async () => {
    const held = new Gate();
    const backend = standardBackend((b) => {
      holdFirstStart(b, held);
    });
    const bar = await signedInBar(backend);
    const { page } = bar;
    const k_clicked = { langA: "en", langB: "ko", maxEndpointDelayMs: 800, ttsEnabled: false };
    await page.click("#stt-toggle");
    await waitForCount(backend, "start_session", 1);
    // The Start sent what was saved at the click; the Save comes while it is under way.
    const change = await applySettings(page, k_newer);
    assert.deepStrictEqual(await applied(page, change), { state: "pending" });
    held.open();
    assert.deepStrictEqual(await appliedSettled(page, change), { state: "done" });
    await waitForButton(page, "Stop", false);
    assert.deepStrictEqual(commands(backend, "start_session", "stop_session"), [
      { command: "start_session", args: { settings: k_clicked, source: k_account } },
      { command: "stop_session", args: {} },
      { command: "start_session", args: { settings: k_newer, source: k_account } },
    ]);
    await close(bar);
  });

  test("a Save during a restart that a usage change resumed completes after the second restart", async () => {
    const held = new Gate();
    const backend = runningBackend((b) => {
      b.reply("get_usage_state", () => usage("active", 600));
      holdFirstStart(b, held);
    });
    const bar = await openBar(backend);
    const { page } = bar;
    await signIn(page);
    await waitForGauge(page, "active");
    assert.deepStrictEqual(await appliedSettled(page, await applySettings(page, k_newer)), { state: "done" });
    await backend.emit("usage://state", usage("stopped", 590));
    await waitForCount(backend, "start_session", 1);
    const save = await applySettings(page, k_newest);
    assert.deepStrictEqual(await applied(page, save), { state: "pending" });
    held.open();
    assert.deepStrictEqual(await appliedSettled(page, save), { state: "done" });
    assert.deepStrictEqual(commands(backend, "start_session", "stop_session"), restartsWith(k_newer, k_newest));
    await close(bar);
  });

  test("a failed restart fails the Save and stays pending until signing in and a usage change allow a start", async () => {
    let fail = true;
    const backend = runningBackend((b) => {
      b.reply("start_session", (call) => {
        if (fail) throw new CommandFailure(appError("stt_connect_failed", "Provider unreachable"));
        return startedFrom(call);
      });
    });
    const bar = await signedInBar(backend);
    const { page } = bar;
    const outcome = await appliedSettled(page, await applySettings(page, k_newer));
    assert.deepStrictEqual(outcome, { state: "failed", error: appError("stt_connect_failed", "Provider unreachable") });
    await waitForButton(page, "Start", false);
    fail = false;
    // Signing out and in again: the start waits for the refreshed usage, then resumes the change.
    await signIn(page, false);
    await signIn(page);
    await waitForButton(page, "Stop", false);
    assert.deepStrictEqual(commands(backend, "start_session", "stop_session"), [
      { command: "stop_session", args: {} },
      { command: "start_session", args: { settings: k_newer, source: k_wallet } },
      { command: "start_session", args: { settings: k_newer, source: k_wallet } },
    ]);
    await close(bar);
  });

  test("a resumed restart that fails shows its error in the status line", async () => {
    const refresh = new Gate();
    const backend = runningBackend((b) => {
      b.reply("get_usage_state", async () => {
        if (countOf(b, "get_usage_state") === 3) await refresh.opened;
        return usage("active", 600);
      });
      b.reply("start_session", () => {
        throw new CommandFailure(appError("entitlement_in_use", "held elsewhere"));
      });
    });
    const bar = await openBar(backend);
    const { page } = bar;
    await signIn(page);
    await waitForGauge(page, "active");
    await appliedSettled(page, await applySettings(page, k_newer));
    await backend.emit("usage://state", usage("stopped", 590));
    await waitForCount(backend, "start_session", 1);
    await page.waitForFunction(() => document.getElementById("stt-status-text")?.getAttribute("role") === "alert");
    assert.equal((await barState(page)).status, `Error: ${k_in_use_text}`);
    // The in-use refusal blocked the source and asked for usage, whose answer redraws the bar.
    await waitForCount(backend, "get_usage_state", 3);
    assert.equal(await canStart(page), false);
    refresh.open();
    await page.waitForFunction(() => document.getElementById("stt-status-text")?.getAttribute("role") === "status");
    assert.equal((await barState(page)).status, "STT: disconnected");
    assert.equal(countOf(backend, "start_session"), 1);
    await close(bar);
  });
});

describe("the usage gauge and panel", () => {
  test("usage events by phase and remaining time", async () => {
    const backend = standardBackend((b) => b.reply("get_entitlements", () => [entitlement(600, k_period_end)]));
    const bar = await openBar(backend);
    const { page } = bar;
    const shown = await page.evaluate((t) => new Date(t).toLocaleString(), k_period_end);
    const period = ` Period ends ${shown}.`;
    const colour = () => page.$eval("#usage-status", (g) => getComputedStyle(g).color);
    const cases: Array<{ event?: string; usage: Record<string, unknown>; phase: string; short: string; long: string; colour: string }> = [
      { usage: usage("prepared", 590), phase: "prepared", short: "Usage starting", long: `9:50 remaining.${period}`, colour: "rgb(191, 219, 254)" },
      { usage: usage("active", 3725), phase: "active", short: "Usage active", long: `1:02:05 remaining.${period}`, colour: "rgb(134, 239, 172)" },
      { usage: usage("active"), phase: "active", short: "Usage active", long: `1:02:05 remaining.${period}`, colour: "rgb(134, 239, 172)" },
      { usage: usage("recovering", 59.9), phase: "recovering", short: "Reconnecting", long: `0:59 remaining.${period} Connection interrupted; usage is recovering.`, colour: "rgb(252, 211, 77)" },
      { usage: usage("exhausted", 12), phase: "exhausted", short: "No usage available", long: `No usage remains.${period}`, colour: "rgb(251, 113, 133)" },
      { event: "usage://exhausted", usage: usage("active", 30), phase: "exhausted", short: "No usage available", long: `No usage remains.${period}`, colour: "rgb(251, 113, 133)" },
      { usage: usage("active", 0), phase: "exhausted", short: "No usage available", long: `No usage remains.${period}`, colour: "rgb(251, 113, 133)" },
      { usage: usage("stopped", 90061), phase: "stopped", short: "Usage ready", long: `25:01:01 remaining.${period}`, colour: "rgb(147, 197, 253)" },
    ];
    for (const c of cases) {
      await backend.emit(c.event ?? "usage://state", c.usage);
      const state = await gaugeState(page);
      assert.deepStrictEqual(
        [state.phase, state.label, state.title, state.detail, await colour()],
        [c.phase, c.short, c.short, c.long, c.colour],
        JSON.stringify(c),
      );
    }
    // A payload that fails its check is not applied; the page reports it as an uncaught error.
    await backend.emit("usage://state", { ...usage("active", 5), phase: "paused" });
    assert.equal((await gaugeState(page)).phase, "stopped");
    await waitForError(bar.win, "Invalid usage phase");
    bar.win.errors.splice(0);
    await close(bar);
  });

  test("without an account entry, with an empty list, and with a period end that does not parse", async () => {
    // The first case is the start-up fetch; each further one a sign-out, then the refresh of the
    // sign-in, which forgets and fetches both again.
    const cases: Array<{ usage: Record<string, unknown>; list: unknown[]; detail: string; phase: string }> = [
      { usage: usage("stopped", 600), list: [], detail: "10:00 remaining.", phase: "stopped" },
      { usage: usage("stopped"), list: [], detail: "Remaining unavailable.", phase: "stopped" },
      { usage: usage("prepared"), list: [entitlement(61, "end of May")], detail: "1:01 remaining. Period ends end of May.", phase: "prepared" },
      { usage: usage("stopped", 3599), list: [entitlement(61, "end of May")], detail: "59:59 remaining. Period ends end of May.", phase: "stopped" },
      { usage: usage("stopped"), list: [entitlement(0)], detail: "No usage remains.", phase: "exhausted" },
    ];
    let current = 0;
    const backend = standardBackend((b) => {
      b.reply("get_usage_state", () => cases[current]?.usage);
      b.reply("get_entitlements", () => cases[current]?.list);
    });
    const bar = await openBar(backend);
    await signIn(bar.page);
    await waitForCount(backend, "get_usage_state", 2);
    for (const [index, c] of cases.entries()) {
      if (index > 0) {
        current = index;
        await signIn(bar.page, false);
        await signIn(bar.page);
        await waitForCount(backend, "get_usage_state", index + 2);
        await bar.page.waitForFunction(() => document.getElementById("usage-status")?.getAttribute("aria-label") !== "Usage unavailable");
      }
      const state = await gaugeState(bar.page);
      assert.deepStrictEqual([state.detail, state.phase], [c.detail, c.phase], JSON.stringify(c));
    }
    await close(bar);
  });

  test("while recovering the gauge is redrawn every second; leaving the phase stops that", async () => {
    const start = new Date("2026-03-01T08:00:00Z").getTime();
    const bar = await openBar(standardBackend(), { beforeLoad: (page) => page.clock.install({ time: start }) });
    const { page, backend } = bar;
    await page.clock.pauseAt(start + 60_000);
    const changed = async () => (await harness(page)).changed;
    await backend.emit("usage://state", usage("recovering", 500));
    const first = await changed();
    assert.equal((await gaugeState(page)).recovery, "60");
    await page.clock.runFor(999);
    assert.equal(await changed(), first);
    await page.clock.runFor(1);
    assert.deepStrictEqual([await changed(), (await gaugeState(page)).recovery], [first + 1, "59"]);
    await page.clock.runFor(3000);
    assert.deepStrictEqual([await changed(), (await gaugeState(page)).recovery], [first + 4, "56"]);
    // Still recovering: the window goes on from when recovering began, with one timer.
    await backend.emit("usage://state", usage("recovering", 490));
    assert.equal((await gaugeState(page)).recovery, "56");
    await page.clock.runFor(1000);
    assert.deepStrictEqual([await changed(), (await gaugeState(page)).recovery], [first + 6, "55"]);
    await page.clock.runFor(70_000);
    assert.equal((await gaugeState(page)).recovery, "0");
    // Leaving the phase stops the timer and forgets when recovering began.
    await backend.emit("usage://state", usage("active", 480));
    const left = await changed();
    await page.clock.runFor(5000);
    assert.deepStrictEqual([await changed(), (await gaugeState(page)).recovery, (await gaugeState(page)).phase], [left, null, "active"]);
    await backend.emit("usage://state", usage("recovering", 470));
    assert.equal((await gaugeState(page)).recovery, "60");
    // Signing out stops it too.
    await signIn(page);
    await signIn(page, false);
    const out = await changed();
    await page.clock.runFor(5000);
    assert.deepStrictEqual([await changed(), (await gaugeState(page)).phase], [out, "unavailable"]);
    await close(bar);
  });

  test("a failed start-up fetch shows the unavailable look and keeps the gate closed", async () => {
    // Either fetch failing fails the start-up fetch; an answer that fails its check counts as a
    // failure.
    const failures: Array<[string, () => unknown]> = [
      ["get_usage_state", () => {
        throw new CommandFailure(appError("usage_management_unavailable", "Usage management is unavailable"));
      }],
      ["get_entitlements", () => [{ ...entitlement(600), remainingSeconds: -5 }]],
    ];
    for (const [command, reply] of failures) {
      const backend = standardBackend((b) => b.reply(command, reply));
      const bar = await openBar(backend);
      assert.deepStrictEqual(await gaugeState(bar.page), {
        phase: "unavailable", label: "Usage unavailable", title: "Usage unavailable", detail: "Usage information is temporarily unavailable.", recovery: null,
      }, command);
      assert.equal((await harness(bar.page)).init.usage, "ok");
      assert.equal(await canStart(bar.page), false);
      await close(bar);
    }
  });

  test("a refresh takes each answer on its own, and drops them after a sign-out", async () => {
    let usageReply: () => unknown = () => usage("stopped", 600);
    let listReply: () => unknown = () => [entitlement(600, "period one")];
    const backend = standardBackend((b) => {
      b.reply("get_usage_state", () => usageReply());
      b.reply("get_entitlements", () => listReply());
    });
    const bar = await openBar(backend);
    const { page } = bar;
    await backend.emit("usage://state", usage("prepared", 550));
    const failure = () => {
      throw new CommandFailure(appError("usage_refresh_failed", "Usage refresh failed"));
    };
    // The usage fetch fails: the last usage stays, with the newly listed account entry.
    usageReply = failure;
    listReply = () => [entitlement(400, "period two")];
    await signIn(page);
    await page.waitForFunction(() => document.getElementById("usage-detail")?.textContent?.includes("period two"));
    assert.deepStrictEqual([(await gaugeState(page)).phase, (await gaugeState(page)).detail], ["prepared", "9:10 remaining. Period ends period two."]);
    assert.equal(await canStart(page), false);
    // The list fails: the last account entry stays, the fetched usage is applied. The refresh
    // here is the one that an in-use refusal of a start asks for.
    usageReply = () => usage("stopped");
    listReply = failure;
    backend.reply("start_session", () => {
      throw new CommandFailure(appError("entitlement_in_use", "held elsewhere"));
    });
    await backend.emit("usage://state", usage("stopped"));
    await page.click("#stt-toggle");
    await waitForCount(backend, "get_usage_state", 3);
    await waitForButton(page, "Start", false);
    assert.deepStrictEqual([(await gaugeState(page)).phase, (await gaugeState(page)).detail], ["stopped", "9:10 remaining. Period ends period two."]);
    assert.equal(await canStart(page), true);
    // Both fail after a sign-out has forgotten everything: the unavailable look.
    usageReply = failure;
    await signIn(page, false);
    await signIn(page);
    await waitForCount(backend, "get_usage_state", 4);
    await page.waitForFunction(() => document.getElementById("usage-status")?.getAttribute("aria-label") === "Usage unavailable");
    assert.equal((await gaugeState(page)).detail, "Usage information is temporarily unavailable.");
    // Answers that arrive after a sign-out are dropped.
    const held = new Gate();
    usageReply = async () => {
      await held.opened;
      return usage("stopped", 100);
    };
    listReply = () => [entitlement(100)];
    await signIn(page, false);
    await signIn(page);
    await waitForCount(backend, "get_usage_state", 5);
    await signIn(page, false);
    held.open();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepStrictEqual([(await gaugeState(page)).phase, await canStart(page)], ["unavailable", false]);
    await close(bar);
  });

  test("a usage event during the start-up fetch wins over the fetched usage; the list is still merged", async () => {
    const held = new Gate();
    const backend = standardBackend((b) => {
      b.reply("get_usage_state", async () => {
        await held.opened;
        return usage("stopped", 600);
      });
      b.reply("get_entitlements", () => [entitlement(600, "end of May")]);
    });
    const bar = await openBar(backend, {}, false);
    await waitForCount(backend, "get_usage_state", 1);
    await backend.emit("usage://state", usage("active", 300));
    held.open();
    await initDone(bar.page);
    assert.deepStrictEqual(await gaugeState(bar.page), {
      phase: "active", label: "Usage active", title: "Usage active", detail: "5:00 remaining. Period ends end of May.", recovery: null,
    });
    await close(bar);
  });
});

describe("the end", () => {
  test("after destroy nothing is drawn or sent, and the subscriptions are ended", async () => {
    const backend = standardBackend();
    const bar = await signedInBar(backend);
    const { page } = bar;
    await page.evaluate(() => (window as unknown as { __usageSession: Harness }).__usageSession.destroy());
    assert.deepStrictEqual(await gaugeState(page), { phase: "unavailable", label: "Usage unavailable", title: "Usage unavailable", detail: "", recovery: null });
    for (const event of ["session://state", "stt://connection", "tts://state", "app://error", "usage://state", "usage://exhausted"]) {
      assert.deepStrictEqual(backend.subscribersOf(event), [], event);
    }
    const before = await barState(page);
    await page.click("#stt-toggle");
    await toggle(page);
    assert.equal(await canStart(page), false);
    assert.equal(await appliedSettled(page, await applySettings(page, k_newer)).then((o) => o.state), "done");
    assert.deepStrictEqual(await barState(page), before);
    assert.deepStrictEqual(commands(backend, "start_session", "stop_session"), []);
    await close(bar);
  });
});
