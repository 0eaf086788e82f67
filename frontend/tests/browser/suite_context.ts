import { after, before } from "node:test";
import type { Browser } from "playwright-core";
import { launchChromium, type TestBrowser } from "./chromium.ts";
import { startPageHost, type PageHost } from "./page_host.ts";

// One browser and one page host per test file, started before its first test and stopped after
// its last; each test opens its windows in contexts of their own.
export interface SuiteContext {
  readonly browser: Browser;
  readonly origin: string;
}

// `embedded`: the folder is the built front end; see startPageHost.
export function useBrowserAndHost(folder: () => Promise<string>, embedded = false): SuiteContext {
  let browser: TestBrowser | undefined;
  let host: PageHost | undefined;
  before(async () => {
    host = await startPageHost(await folder(), embedded);
    console.log(`pages served by the ${host.kind} at ${host.origin}`);
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });
  return {
    get browser() {
      if (!browser) throw new Error("the browser is not running");
      return browser.browser;
    },
    get origin() {
      if (!host) throw new Error("the page host is not running");
      return host.origin;
    },
  };
}
