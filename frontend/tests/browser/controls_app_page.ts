import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after } from "node:test";
import type { Browser, Page } from "playwright-core";
import { FakeBackend, type Call } from "./fake_backend.ts";
import { builtFrontEnd } from "./page_host.ts";
import { mountCompleted, openWindow, type PageWindow } from "./page_window.ts";
import { buildProbeSite, type ProbeSite } from "./probe_site.ts";
import { useBrowserAndHost, type SuiteContext } from "./suite_context.ts";

// The controls page as the program ships it (controls.html of the built front end) behind a
// scripted back end: what the suites of the page's composition share.

export const k_account = { type: "account", id: "authenticated-account" };
export const k_wallet = { type: "wallet", id: "wallet-7" };
export const k_settings = { langA: "en", langB: "ko", maxEndpointDelayMs: 1500, ttsEnabled: false };

export function snapshot(phase: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return { phase, ...k_settings, activeInputs: [], sttConnection: "disconnected", ...extra };
}
export const k_idle = snapshot("idle");
export const k_running_on_wallet = snapshot("running", {
  source: k_wallet,
  activeInputs: ["microphone"],
  sttConnection: "connected",
});
export const k_signed_in = { status: "signed_in", deviceId: "device-1", accountDisplay: null };
export const k_signed_out = { status: "signed_out" };
export const k_pending = {
  status: "pending",
  challengeId: "challenge-1",
  manualCode: "ABCD1234",
  qrUri: "quillora://pair?c=challenge-1",
  expiresAt: "2099-01-01T00:00:00Z",
};
export const k_failure = { code: "boom", message: "It broke", recoverable: true, source: "test" };

// A back end on which the desktop is signed in, nothing runs, and a session may start.
export function signedInBackend(): FakeBackend {
  const backend = new FakeBackend();
  backend.reply("get_session_state", () => k_idle);
  backend.reply("get_platform_capabilities", () => ({
    platform: "windows",
    systemAudioSupported: true,
    systemAudioLabel: "Windows audio",
    applicationFilterSupported: false,
  }));
  backend.reply("get_usage_state", () => ({ phase: "stopped", billableSeconds: 0, remainingSeconds: 3600 }));
  backend.reply("get_entitlements", () => []);
  backend.reply("get_auth_state", () => k_signed_in);
  backend.reply("start_session", (call) =>
    snapshot("running", {
      ...(call.args["settings"] as object),
      source: call.args["source"],
      activeInputs: ["microphone"],
      sttConnection: "connected",
    }),
  );
  backend.reply("stop_session", () => k_idle);
  return backend;
}

export interface ControlsWindow extends PageWindow {
  // The texts of the page's console warnings, in order.
  warnings: string[];
}

// `origin`: where the built front end is served; `mount`: wait until the bootstrap has mounted
// the page (controls.html only).
export async function openControls(
  browser: Browser,
  origin: string,
  backend: FakeBackend,
  mount = true,
  page = "controls.html",
): Promise<ControlsWindow> {
  const warnings: string[] = [];
  const win = await openWindow(browser, backend, "controls", `${origin}/${page}`, {
    beforeLoad: async (page) => {
      page.on("console", (message) => {
        if (message.type() === "warning") warnings.push(message.text());
      });
    },
  });
  if (mount) await mountCompleted(win.page);
  return { ...win, warnings };
}

// The messages of the page's diagnostics under one scope, in the order they were sent.
export function diagnostics(backend: FakeBackend, scope = "controls"): string[] {
  return backend
    .callsOf("controls", "diagnostic_log")
    .filter((c) => c.args["scope"] === scope)
    .map((c) => String(c.args["message"]));
}

export function waitForDiagnostic(backend: FakeBackend, message: string): Promise<void> {
  return backend.waitForCalls(() => diagnostics(backend).includes(message));
}

// The calls of these commands, as "command" or "command(expanded)" for the window mode.
export function trace(calls: Call[], commands: readonly string[]): string[] {
  return calls
    .filter((c) => c.label === "controls" && commands.includes(c.command))
    .map((c) => (c.command === "set_controls_mode" ? `set_controls_mode(${String(c.args["expanded"])})` : c.command));
}

export function modes(backend: FakeBackend): boolean[] {
  return backend.callsOf("controls", "set_controls_mode").map((c) => c.args["expanded"] === true);
}

export function settingsOpen(page: Page): Promise<boolean> {
  return page.$eval("#settings-overlay", (el) => el.classList.contains("visible"));
}

export function settingsClosed(page: Page): Promise<unknown> {
  return page.waitForFunction(() => !document.getElementById("settings-overlay")!.classList.contains("visible"));
}

export function activeDelay(page: Page): Promise<string[]> {
  return page.$$eval(".delay-opt.active", (els) => els.map((el) => el.getAttribute("data-delay") ?? ""));
}

// Lets whatever the page has queued run: a round trip through the page's event loop.
export async function settle(page: Page): Promise<void> {
  await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
}

export interface ControlsSuite {
  suite: SuiteContext;
  // A new window on `page` behind `backend`; on controls.html, unless `mount` is false, once the
  // bootstrap has mounted it.
  openControls(backend: FakeBackend, mount?: boolean, page?: string): Promise<ControlsWindow>;
}

// The page on which mounts/controls_app_mount.ts, in place of the page's script, mounts the
// controls page with a QR renderer of its own.
export const k_mount_page = "controls-mount.html";

// One browser and page host for the test file, over the built front end with `k_mount_page`.
export function useControlsSuite(): ControlsSuite {
  let site: ProbeSite | undefined;
  const suite = useBrowserAndHost(async () => {
    const dist = builtFrontEnd();
    const built = await readFile(path.join(dist, "controls.html"), "utf8");
    const page = built.replace(/src="\/assets\/main-[^"]+\.js"/, 'src="/assets/controls_app_mount.js"');
    assert.notEqual(page, built, "the built controls page names no module script");
    site = await buildProbeSite(
      dist,
      { [k_mount_page]: page },
      { "controls_app_mount.js": "tests/browser/mounts/controls_app_mount.ts" },
    );
    return site.dir;
  });
  after(async () => site?.remove());
  return {
    suite,
    openControls: (backend, mount = true, page = "controls.html") =>
      openControls(suite.browser, suite.origin, backend, mount, page),
  };
}
