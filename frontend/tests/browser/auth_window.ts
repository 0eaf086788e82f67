import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after } from "node:test";
import jsQR from "jsqr";
import type { Page } from "playwright-core";
import type { DeviceAuthState } from "../../src/bootstrap/payload_types.ts";
import { FakeBackend } from "./fake_backend.ts";
import { builtFrontEnd } from "./page_host.ts";
import { openWindow, type PageWindow } from "./page_window.ts";
import { buildProbeSite, type ProbeSite } from "./probe_site.ts";
import { useBrowserAndHost, type SuiteContext } from "./suite_context.ts";

// The controls page's sign-in area mounted on its own (mounts/auth_mount.ts) over the built
// controls page, in Chromium with the pages' policy, a scripted back end and Playwright's clock,
// paused at `k_t0` from before the page loads, so that time moves only when a test says so.

export const k_t0 = new Date("2026-03-01T08:00:00Z").getTime();
export const k_qr_unavailable = "QR code unavailable. Use the manual code or regenerate.";
export const k_default_failure = "Desktop sign-in could not be completed. Please try again.";
export const k_unavailable = {
  code: "invalid_configuration",
  source: "auth",
  message: "Device authentication is unavailable",
  recoverable: false,
  suggestedAction: "Configure SUPABASE_FUNCTIONS_URL",
};

// One browser and page host per test file, serving the built controls page as "auth.html" with
// the sign-in mount in place of the page's script, beside variants of it that `pages` makes.
let suite: SuiteContext | undefined;
export function useAuthSite(pages: Record<string, (html: string) => string> = {}): void {
  let site: ProbeSite | undefined;
  suite = useBrowserAndHost(async () => {
    const dist = builtFrontEnd();
    const built = await readFile(path.join(dist, "controls.html"), "utf8");
    const page = built.replace(/src="\/assets\/main-[^"]+\.js"/, 'src="/assets/auth_mount.js"');
    assert.notEqual(page, built, "the built controls page names no module script");
    const variants = Object.fromEntries(Object.entries(pages).map(([name, change]) => [name, change(page)]));
    site = await buildProbeSite(
      dist,
      { "auth.html": page, ...variants },
      { "auth_mount.js": "tests/browser/mounts/auth_mount.ts" },
    );
    return site.dir;
  });
  after(async () => site?.remove());
}

export type Pending = Extract<DeviceAuthState, { status: "pending" }>;

// Every challenge a test hands out, for the check that none of it reaches a diagnostic line.
const k_issued: Pending[] = [];
export function pending(id: string, expiresInMs = 10 * 60_000, code = `${id.toUpperCase()}X7K2M9`.slice(0, 8)): Pending {
  const state: Pending = {
    status: "pending",
    challengeId: `challenge-${id}-5f0c2a`,
    manualCode: code,
    qrUri: `quillora://pair?challenge=${id}-5f0c2a&code=${code}`,
    expiresAt: new Date(k_t0 + expiresInMs).toISOString(),
  };
  k_issued.push(state);
  return state;
}
export const k_signed_out: DeviceAuthState = { status: "signed_out" };
export const k_signed_in: DeviceAuthState = { status: "signed_in", deviceId: "device-1", accountDisplay: "ada@example.com" };

export interface AuthWindow extends PageWindow {
  backend: FakeBackend;
}

export interface OpenAuth {
  qr?: "counted" | "gated" | "failing";
  settingsOpen?: boolean;
  page?: string;
  // Scripts the back end before the page loads.
  script?: (backend: FakeBackend) => void;
  waitForInit?: boolean;
}

export async function openAuth(options: OpenAuth = {}): Promise<AuthWindow> {
  const backend = new FakeBackend();
  options.script?.(backend);
  const query = new URLSearchParams({
    ...(options.qr === undefined ? {} : { qr: options.qr }),
    ...(options.settingsOpen ? { settings: "open" } : {}),
  }).toString();
  if (suite === undefined) throw new Error("useAuthSite() was not called");
  const win = await openWindow(suite.browser, backend, "controls", `${suite.origin}/${options.page ?? "auth.html"}?${query}`, {
    beforeLoad: async (page) => {
      await page.clock.install({ time: k_t0 - 60_000 });
      await page.clock.pauseAt(k_t0);
    },
  });
  const auth = { ...win, backend };
  if (options.waitForInit !== false) await until(() => mountState(auth.page).then((m) => m.initCompleted));
  return auth;
}

// Polls from the test's side: the page's clock is paused, so nothing of the page's own timing
// may be relied on for waiting.
export async function until(check: () => Promise<boolean>, what = "the condition"): Promise<void> {
  const limit = Date.now() + 20_000;
  while (!(await check())) {
    if (Date.now() > limit) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 15));
  }
}

export interface MountState {
  gateCalls: boolean[];
  draws: string[];
  heldDrawings: number;
  initCompleted: boolean;
  initError: string | null;
}

export function mountState(page: Page): Promise<MountState> {
  return page.evaluate(() => {
    const m = (window as unknown as { __authMount: MountState }).__authMount;
    return {
      gateCalls: [...m.gateCalls],
      draws: [...m.draws],
      heldDrawings: m.heldDrawings,
      initCompleted: m.initCompleted,
      initError: m.initError,
    };
  });
}

// The commands the page sent, diagnostics and subscriptions left out, the window mode with its
// argument: "set_controls_mode(true)".
export function commands(backend: FakeBackend): string[] {
  return backend
    .callsOf("controls")
    .filter((c) => c.command !== "diagnostic_log" && !c.command.startsWith("plugin:"))
    .map((c) => (c.command === "set_controls_mode" ? `set_controls_mode(${String(c.args["expanded"])})` : c.command));
}

export function count(backend: FakeBackend, command: string): number {
  return commands(backend).filter((c) => c === command).length;
}

export function renderLines(backend: FakeBackend): string[] {
  return backend
    .callsOf("controls", "diagnostic_log")
    .filter((c) => c.args["scope"] === "auth-render")
    .map((c) => String(c.args["message"]));
}

// No diagnostic line of any scope carries a code (raw or grouped), a QR text, a challenge id or
// an expiry time.
export function assertNoSecrets(backend: FakeBackend): void {
  const lines = backend.callsOf("controls", "diagnostic_log").map((c) => `${String(c.args["scope"])} ${String(c.args["message"])}`);
  assert.ok(lines.length > 0, "the page wrote no diagnostics");
  const secrets = k_issued.flatMap((p) => [p.challengeId, p.manualCode, p.qrUri, p.expiresAt, p.manualCode.slice(0, 4)]);
  for (const line of lines) {
    for (const secret of secrets) assert.ok(!line.includes(secret), `a diagnostic line carries a secret: ${line}`);
  }
}

export async function close(win: AuthWindow): Promise<void> {
  assertNoSecrets(win.backend);
  assert.deepStrictEqual(win.errors, []);
  await win.page.context().close();
}

export interface Panel {
  state: string | null;
  busy: string | null;
  status: string;
  pairingHidden: boolean;
  code: string;
  countdown: string;
  error: string;
  regenerate: string | null;
  connect: boolean;
  compact: boolean;
  logout: boolean;
  remaining: string;
  summary: string;
  dialog: boolean;
  canvas: string;
}

// What the area shows: a button's text when it is shown, else null; `connect`, `compact`,
// `logout` and `dialog`: shown.
export function panel(page: Page): Promise<Panel> {
  return page.evaluate(() => {
    const el = (id: string) => document.getElementById(id) as HTMLElement;
    const canvas = el("auth-qr") as HTMLCanvasElement;
    return {
      state: el("auth-panel").getAttribute("data-auth-state"),
      busy: el("auth-panel").getAttribute("aria-busy"),
      status: el("auth-status").textContent ?? "",
      pairingHidden: el("auth-pairing").hidden,
      code: el("auth-code").textContent ?? "",
      countdown: el("auth-countdown").textContent ?? "",
      error: el("auth-error").textContent ?? "",
      regenerate: el("btn-auth-regenerate").hidden ? null : el("btn-auth-regenerate").textContent,
      connect: !el("btn-auth-connect").hidden,
      compact: !el("auth-compact").hidden,
      logout: !el("btn-auth-logout").hidden,
      remaining: el("account-remaining").textContent ?? "",
      summary: el("account-summary").textContent ?? "",
      dialog: !el("logout-confirm").hidden,
      canvas: `${canvas.width}x${canvas.height}`,
    };
  });
}

export async function waitForPanel(win: AuthWindow, expected: Partial<Panel>): Promise<Panel> {
  let seen: Panel | undefined;
  const matches = async () => {
    seen = await panel(win.page);
    return Object.entries(expected).every(([key, value]) => seen?.[key as keyof Panel] === value);
  };
  try {
    await until(matches);
  } catch {
    assert.fail(`the panel never showed ${JSON.stringify(expected)}; it shows ${JSON.stringify(seen)}`);
  }
  return seen as Panel;
}

export function disabled(page: Page): Promise<Record<string, boolean>> {
  return page.evaluate(() =>
    Object.fromEntries(
      ["btn-auth-regenerate", "btn-auth-logout", "btn-auth-connect", "btn-logout-confirm", "btn-logout-cancel"].map(
        (id) => [id, (document.getElementById(id) as HTMLButtonElement).disabled],
      ),
    ),
  );
}

// The canvas's pixels, for decoding in the test process; they cross as Base64, which is much
// cheaper than a list of numbers.
export async function canvasPixels(page: Page): Promise<{ width: number; height: number; data: Uint8ClampedArray }> {
  const image = await page.evaluate(() => {
    const canvas = document.getElementById("auth-qr") as HTMLCanvasElement;
    const context = canvas.getContext("2d");
    if (context === null || canvas.width === 0) return { width: canvas.width, height: canvas.height, data: "" };
    const bytes = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let binary = "";
    for (let at = 0; at < bytes.length; at += 0x8000) {
      binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
    }
    return { width: canvas.width, height: canvas.height, data: btoa(binary) };
  });
  return { ...image, data: new Uint8ClampedArray(Buffer.from(image.data, "base64")) };
}

export async function decodedQr(page: Page): Promise<string | null> {
  const image = await canvasPixels(page);
  if (image.width === 0) return null;
  return jsQR(image.data, image.width, image.height)?.data ?? null;
}

export async function waitForQr(win: AuthWindow, uri: string): Promise<void> {
  await until(async () => (await decodedQr(win.page)) === uri, `the QR code of ${uri}`);
}

// Each command's replies in turn; the last one repeats.
export function replies(states: DeviceAuthState[]): () => DeviceAuthState {
  let next = 0;
  return () => states[Math.min(next++, states.length - 1)] as DeviceAuthState;
}
