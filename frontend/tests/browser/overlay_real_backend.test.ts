import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { FakeBackend } from "./fake_backend.ts";
import { IpcHarnessLink } from "./ipc_harness_link.ts";
import { builtFrontEnd } from "./page_host.ts";
import { mountCompleted, openWindow } from "./page_window.ts";
import { useBrowserAndHost } from "./suite_context.ts";

// The overlay page against the program's own command table, state and event functions
// (tools/ipc_harness, named by CTest in QUILLORA_IPC_HARNESS): what the back end sends to the
// overlay window must show on the page as the back end wrote it.
const harness = process.env["QUILLORA_IPC_HARNESS"];
const suite = useBrowserAndHost(async () => builtFrontEnd());

let link: IpcHarnessLink | undefined;
let backend: FakeBackend | undefined;
before(() => {
  if (!harness) return;
  const started = new IpcHarnessLink(harness);
  const fake = new FakeBackend((call) => started.request(call.label, call.command, call.args));
  // Only what the back end addressed to the overlay window reaches it.
  started.onEvent = (event, window, payload) => {
    if (window === "overlay") void fake.emit(event, payload);
  };
  link = started;
  backend = fake;
});
after(async () => link?.stop());

const skip = harness ? false : "QUILLORA_IPC_HARNESS is not set";

describe("the overlay behind the program's back end", { skip }, () => {
  test("a subtitle update, a preference change and click-through sent by the back end show", async () => {
    const win = await openWindow(suite.browser, backend!, "overlay", `${suite.origin}/index.html`);
    await mountCompleted(win.page);
    // The back end's start state: click-through on.
    assert.equal(await win.page.$eval("#app", (el) => el.classList.contains("click-through")), true);

    const sent = await link!.emit("subtitle://update", {
      id: "line-1",
      originalText: "<b>Good morning</b>",
      translatedText: "좋은 아침입니다",
      sourceLang: "en",
      targetLang: "ko",
      timestamp: 1_700_000_000_000,
      isFinal: true,
      tts: null,
    });
    assert.deepStrictEqual(sent, { ok: true, value: null });
    await win.page.waitForSelector('[data-subtitle-id="line-1"]');
    assert.deepStrictEqual(
      await win.page.$eval('[data-subtitle-id="line-1"]', (el) => ({
        className: el.className,
        original: el.querySelector(".original")!.textContent,
        translated: el.querySelector(".translated")!.textContent,
        originalShown: getComputedStyle(el.querySelector(".original")!).display !== "none",
      })),
      { className: "subtitle-line final", original: "<b>Good morning</b>", translated: "좋은 아침입니다", originalShown: false },
    );

    const applied = await link!.request("controls", "apply_subtitle_preferences", {
      preferences: { layout: "original-translation", fontSize: 32, visibleLines: 3, reset: false },
    });
    assert.deepStrictEqual(applied, { ok: true, value: null });
    await win.page.waitForFunction(() =>
      document.getElementById("subtitle-history")!.classList.contains("layout-original-translation"),
    );
    assert.deepStrictEqual(
      await win.page.$eval("#subtitle-history", (el) => ({
        font: (el as HTMLElement).style.getPropertyValue("--subtitle-font-size"),
        height: (el as HTMLElement).style.height,
        originalShown: getComputedStyle(el.querySelector(".original")!).display !== "none",
      })),
      // Three lines of 32 px text need a panel of ceil(128.64 + 30) px.
      { font: "32px", height: "159px", originalShown: true },
    );

    // The back end refuses preferences it cannot apply; nothing reaches the page.
    const refused = await link!.request("controls", "apply_subtitle_preferences", {
      preferences: { layout: "sideways", fontSize: 32, visibleLines: 3, reset: false },
    });
    assert.equal(refused.ok, false);
    assert.equal((refused.error as { code?: string }).code, "invalid_subtitle_preferences");

    const switched = await link!.request("controls", "set_click_through", { enabled: false });
    assert.equal(switched.ok, true, JSON.stringify(switched));
    await win.page.waitForFunction(() =>
      document.getElementById("click-through-indicator")!.classList.contains("visible"),
    );
    assert.equal(await win.page.$eval("#subtitle-history", (el) => el.classList.contains("click-through")), false);
    assert.equal(await win.page.getAttribute("#subtitle-history", "class"), "layout-original-translation");
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});
