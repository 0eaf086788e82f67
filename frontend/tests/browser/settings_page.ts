import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after } from "node:test";
import type { Page } from "playwright-core";
import { FakeBackend, type ReplyScript } from "./fake_backend.ts";
import type { SettingsMount } from "./mounts/settings_mount.ts";
import { builtFrontEnd } from "./page_host.ts";
import { openWindow, type PageWindow } from "./page_window.ts";
import { buildProbeSite, type ProbeSite } from "./probe_site.ts";
import { useBrowserAndHost, type SuiteContext } from "./suite_context.ts";

// The settings dialog and its input-source field in Chromium, over the built controls page whose
// module script is replaced by a mount of the dialog alone (mounts/settings_mount.ts), with the
// pages' policy and a scripted back end. The commit and close callbacks belong to the page's
// composition; the mount records them and lets each test script them. Shared by the suites of
// the dialog and of its input field.

export const k_fallback = "The requested setting could not be applied. Please retry.";

// Beside the whole page, pages that lack one control, to show what a missing control does.
const k_without: Record<string, string> = {
  "settings-tts-enabled": '<input type="checkbox" id="settings-tts-enabled" />',
  "settings-lang-a": '<select id="settings-lang-a" aria-label="First language"></select>',
  "settings-error": '<p id="settings-error" role="alert" aria-live="polite"></p>',
};

async function mountPages(): Promise<Record<string, string>> {
  const built = await readFile(path.join(builtFrontEnd(), "controls.html"), "utf8");
  const page = built.replace(/"\/assets\/main-[^"]+\.js"/, '"/assets/settings_mount.js"');
  assert.notEqual(page, built, "the built controls page has no module script to replace");
  const pages: Record<string, string> = { "settings.html": page };
  for (const [id, markup] of Object.entries(k_without)) {
    assert.ok(page.includes(markup), `the controls page has no ${markup}`);
    pages[`settings-without-${id}.html`] = page.replace(markup, "");
  }
  return pages;
}

// The browser and the page host of one test file, serving the mount's pages.
export function useSettingsSite(): SuiteContext {
  let site: ProbeSite | undefined;
  const suite = useBrowserAndHost(async () => {
    site = await buildProbeSite(builtFrontEnd(), await mountPages(), {
      "settings_mount.js": "tests/browser/mounts/settings_mount.ts",
    });
    return site.dir;
  });
  after(async () => site?.remove());
  return suite;
}

export type MountWindow = { __settingsMount: SettingsMount };
export type Which = "commit" | "close";
export type Failure = { value: unknown } | { exception: string };

export interface Dialog {
  backend: FakeBackend;
  win: PageWindow;
  page: Page;
}

export interface DialogOptions {
  page?: string;
  // Reply scripts of the back end, by command.
  replies?: Record<string, ReplyScript>;
  // Leave the dialog closed after the mount.
  closed?: boolean;
}

export function appError(code: string, message: string, source = "system_audio") {
  return { code, source, message, recoverable: true, suggestedAction: null };
}

// Loads the page, waits for the settings start-up, and opens the dialog as the composition does.
export async function openDialog(suite: SuiteContext, options: DialogOptions = {}): Promise<Dialog> {
  const backend = new FakeBackend();
  for (const [command, reply] of Object.entries(options.replies ?? {})) backend.reply(command, reply);
  const win = await openWindow(suite.browser, backend, "controls", `${suite.origin}/${options.page ?? "settings.html"}`);
  const page = win.page;
  await page.waitForFunction(() => {
    const m = (window as unknown as MountWindow).__settingsMount;
    return m !== undefined && (m.buildError !== undefined || m.init !== "pending");
  });
  if (!options.closed) await openAgain(page);
  return { backend, win, page };
}

// Opens the dialog as the composition does, from the saved values.
export async function openAgain(page: Page): Promise<void> {
  await page.evaluate(() => (window as unknown as MountWindow).__settingsMount.controller?.open());
}

export async function close(d: Dialog): Promise<void> {
  assert.deepStrictEqual(d.win.errors, []);
  await d.page.context().close();
}

export function mountState(page: Page) {
  return page.evaluate(() => {
    const m = (window as unknown as MountWindow).__settingsMount;
    const c = m.controller;
    return {
      init: m.init,
      buildError: m.buildError,
      savedSession: c?.settings(),
      savedSubtitle: c ? { ...c.savedSubtitle } : undefined,
      selectedDelayMs: c?.selectedDelayMs,
      systemAudioOn: c?.systemAudioOn,
      actionBusy: c?.actionBusy,
    };
  });
}

export function script(page: Page, which: Which, mode: "succeed" | "fail" | "wait", failure?: Failure): Promise<void> {
  return page.evaluate(
    ([w, m, f]) => (window as unknown as MountWindow).__settingsMount[w].script(m, f ?? undefined),
    [which, mode, failure ?? null] as const,
  );
}

export function callsOf(page: Page, which: Which): Promise<unknown[]> {
  return page.evaluate((w) => (window as unknown as MountWindow).__settingsMount[w].calls, which);
}

export async function waitUntilWaiting(page: Page, which: Which): Promise<void> {
  await page.waitForFunction((w) => (window as unknown as MountWindow).__settingsMount[w].waiting > 0, which);
}

export function release(page: Page, which: Which, outcome: "succeed" | "fail", failure?: Failure): Promise<void> {
  return page.evaluate(
    ([w, o, f]) => (window as unknown as MountWindow).__settingsMount[w].release(o, f ?? undefined),
    [which, outcome, failure ?? null] as const,
  );
}

// Waits until no action of the dialog runs.
export async function settled(page: Page): Promise<void> {
  await page.waitForFunction(() => (window as unknown as MountWindow).__settingsMount.controller?.actionBusy === false);
}

export async function clickAndSettle(page: Page, selector: string): Promise<void> {
  await page.click(selector);
  await settled(page);
}

// What the form shows: the values of its controls, the delay buttons marked active, whether the
// dialog is open and the error line's text.
export function form(page: Page) {
  return page.evaluate(() => {
    const select = (id: string) => document.getElementById(id) as HTMLSelectElement;
    const shown = (id: string) => select(id).selectedOptions[0]?.textContent ?? null;
    return {
      langA: shown("settings-lang-a"),
      langB: shown("settings-lang-b"),
      delays: [...document.querySelectorAll(".delay-opt.active")].map((b) => b.textContent),
      tts: (document.getElementById("settings-tts-enabled") as HTMLInputElement).checked,
      layout: shown("settings-subtitle-layout"),
      size: shown("settings-subtitle-size"),
      lines: shown("settings-subtitle-lines"),
      open: document.getElementById("settings-overlay")?.classList.contains("visible"),
      error: document.getElementById("settings-error")?.textContent,
    };
  });
}

export const k_default_form = {
  langA: "English",
  langB: "Korean",
  delays: ["1.5s"],
  tts: false,
  layout: "Translation only",
  size: "Medium",
  lines: "2 lines",
  open: true,
  error: "",
};
export const k_default_session = { langA: "en", langB: "ko", maxEndpointDelayMs: 1500, ttsEnabled: false };
export const k_default_subtitle = { layout: "translation", fontSize: 24, visibleLines: 2, reset: false };

// The input field: which mode button is highlighted, the System Audio button's text, whether the
// application list shows, and the status line.
export function inputField(page: Page) {
  return page.evaluate(() => {
    const el = (id: string) => document.getElementById(id) as HTMLElement;
    return {
      mic: el("settings-btn-mic").classList.contains("active"),
      system: el("settings-btn-system").classList.contains("active"),
      systemText: el("settings-btn-system").textContent,
      list: getComputedStyle(el("settings-app-list-container")).display !== "none",
      status: el("settings-audio-status").textContent,
    };
  });
}

export const k_mic_field = { mic: true, system: false, systemText: "System Audio", list: false, status: "PulseAudio Monitor · default output" };
export const k_system_field = { mic: false, system: true, systemText: "Stop System Audio", list: true, status: "PulseAudio Monitor · default output" };

// The commands the dialog sent, by name, after its start-up's capability query.
export function commandsAfterStartUp(backend: FakeBackend): string[] {
  return backend.callsOf("controls").map((c) => c.command).filter((c) => c !== "get_platform_capabilities");
}

export const k_busy_controls = ["#btn-settings-save", "#btn-settings-cancel", "#btn-reset-subtitle-panel", "#settings-btn-mic", "#settings-btn-system"];
export const k_free_controls = [
  "#settings-lang-a", "#settings-lang-b", "#btn-swap-lang", "#settings-tts-enabled",
  "#settings-subtitle-layout", "#settings-subtitle-size", "#settings-subtitle-lines", ".delay-opt",
];

export function disabledStates(page: Page, selectors: string[]) {
  return page.evaluate(
    (list) =>
      Object.fromEntries(
        list.map((s) => [s, [...document.querySelectorAll(s)].map((e) => (e as HTMLButtonElement).disabled)]),
      ),
    selectors,
  );
}

export function allDisabled(selectors: string[], disabled: boolean, counts: Record<string, number> = {}) {
  return Object.fromEntries(selectors.map((s) => [s, Array<boolean>(counts[s] ?? 1).fill(disabled)]));
}

export function busyAttribute(page: Page): Promise<string | null> {
  return page.$eval("#settings-overlay", (el) => el.getAttribute("aria-busy"));
}

