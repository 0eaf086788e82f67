import type { Browser, Page } from "playwright-core";
import type { FakeBackend } from "./fake_backend.ts";

// One window of the application in the browser: a page in its own context, given a label by the
// fake back end before its page loads, and watched from before its first script runs.

export interface PageWindow {
  page: Page;
  // Uncaught errors of the page, in order (the web view's handling of them).
  errors: string[];
  // Called after each new entry of `errors`.
  onError: Array<() => void>;
  // The policy header the page was served with.
  policy: string | undefined;
}

interface WatchedWindow {
  __quilloraWatch: {
    beforeUnloadListeners: number;
    violations: Array<{ directive: string; blocked: string }>;
  };
}

// The bootstrap's last step on the overlay and controls pages is registering its cleanup for
// "beforeunload"; counting those registrations tells a test that the mount has completed.
function watchPage(): void {
  const w = window as unknown as WatchedWindow;
  w.__quilloraWatch = { beforeUnloadListeners: 0, violations: [] };
  const add = EventTarget.prototype.addEventListener;
  window.addEventListener = function (this: Window, ...args: Parameters<typeof add>) {
    if (args[0] === "beforeunload") w.__quilloraWatch.beforeUnloadListeners += 1;
    return add.apply(this, args);
  } as typeof window.addEventListener;
  document.addEventListener("securitypolicyviolation", (event) => {
    w.__quilloraWatch.violations.push({
      directive: event.effectiveDirective,
      blocked: event.blockedURI,
    });
  });
}

export interface OpenOptions {
  // The test's own set-up of the new page before it loads: Playwright's clock, init scripts,
  // bindings. Runs after the fake back end is attached.
  beforeLoad?: (page: Page) => Promise<void>;
}

export async function openWindow(
  browser: Browser,
  backend: FakeBackend,
  label: string,
  url: string,
  options: OpenOptions = {},
): Promise<PageWindow> {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors: string[] = [];
  const onError: Array<() => void> = [];
  page.on("pageerror", (error) => {
    errors.push(error.message);
    for (const wake of onError.splice(0)) wake();
  });
  await page.addInitScript(watchPage);
  await backend.attach(page, label);
  await options.beforeLoad?.(page);
  const response = await page.goto(url);
  return { page, errors, onError, policy: response?.headers()["content-security-policy"] };
}

export async function mountCompleted(page: Page): Promise<void> {
  await page.waitForFunction(
    () => (window as unknown as WatchedWindow).__quilloraWatch.beforeUnloadListeners > 0,
  );
}

export async function beforeUnloadListeners(page: Page): Promise<number> {
  return page.evaluate(() => (window as unknown as WatchedWindow).__quilloraWatch.beforeUnloadListeners);
}

export async function violations(page: Page): Promise<Array<{ directive: string; blocked: string }>> {
  return page.evaluate(() => (window as unknown as WatchedWindow).__quilloraWatch.violations);
}

// A generous upper bound only: the error normally comes within the page's own load.
const k_error_limit_ms = 30_000;

export async function waitForError(win: PageWindow, message: string): Promise<void> {
  const limit = Date.now() + k_error_limit_ms;
  while (!win.errors.includes(message)) {
    const left = limit - Date.now();
    if (left <= 0) throw new Error(`no page error "${message}"; saw ${JSON.stringify(win.errors)}`);
    await new Promise<void>((wake) => {
      const timer = setTimeout(wake, left);
      win.onError.push(() => {
        clearTimeout(timer);
        wake();
      });
    });
  }
}
