import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import { CommandFailure, Gate } from "./fake_backend.ts";
import {
  activeDelay,
  k_failure,
  k_signed_in,
  modes,
  settingsOpen,
  settle,
  signedInBackend,
  useControlsSuite,
} from "./controls_app_page.ts";
import { mountCompleted } from "./page_window.ts";

// The controls page as the program ships it, in Chromium with the pages' policy and a scripted
// back end: how the settings button and the back end open and close the settings dialog.
const { openControls } = useControlsSuite();

describe("opening and closing the settings dialog", () => {
  test("the settings button asks for the expanded window first and opens only when it has it", async () => {
    for (const fails of [false, true]) {
      const backend = signedInBackend();
      const win = await openControls(backend);
      const before = modes(backend).length;
      if (fails) {
        backend.reply("set_controls_mode", () => {
          throw new CommandFailure(k_failure);
        });
      }
      await win.page.click("#btn-settings");
      await backend.waitForCalls(() => modes(backend).length > before);
      await settle(win.page);
      assert.deepStrictEqual(modes(backend).slice(before), [true], `fails=${fails}`);
      assert.equal(await settingsOpen(win.page), !fails, `fails=${fails}`);
      assert.equal(await win.page.textContent("#settings-error"), "");
      assert.deepStrictEqual(win.errors, []);
      await win.page.context().close();
    }
  });

  test('"controls://settings" true opens and false closes, throwing edits away, without a mode call', async () => {
    const backend = signedInBackend();
    const win = await openControls(backend);
    const before = modes(backend);
    await backend.emit("controls://settings", true);
    assert.equal(await settingsOpen(win.page), true);
    await win.page.click('.delay-opt[data-delay="3000"]');
    assert.deepStrictEqual(await activeDelay(win.page), ["3000"]);
    await backend.emit("controls://settings", false);
    assert.equal(await settingsOpen(win.page), false);
    await backend.emit("controls://settings", true);
    assert.equal(await settingsOpen(win.page), true);
    assert.deepStrictEqual(await activeDelay(win.page), ["1500"]);
    // Any payload other than true closes.
    await backend.emit("controls://settings", "yes");
    assert.equal(await settingsOpen(win.page), false);
    await settle(win.page);
    assert.deepStrictEqual(modes(backend), before);
    await win.page.context().close();
  });

  test('a "controls://settings" sent before the sign-in start-up completed is not received', async () => {
    const backend = signedInBackend();
    const held = new Gate();
    backend.reply("get_auth_state", async () => {
      await held.opened;
      return k_signed_in;
    });
    const win = await openControls(backend, false);
    await backend.waitForCalls((calls) => calls.some((c) => c.command === "get_auth_state"));
    assert.deepStrictEqual(backend.subscribersOf("controls://settings"), []);
    await backend.emit("controls://settings", true);
    held.open();
    await mountCompleted(win.page);
    assert.equal(backend.subscribersOf("controls://settings").length, 1);
    assert.equal(await settingsOpen(win.page), false);
    await win.page.context().close();
  });
});


describe("the subtitle fields after a restart", () => {
  const key = "quillora.subtitlePanel.v1";
  const lists = (page: Page) =>
    page.evaluate(() =>
      ["settings-subtitle-layout", "settings-subtitle-size", "settings-subtitle-lines", "settings-lang-a", "settings-lang-b"].map(
        (id) => (document.getElementById(id) as HTMLSelectElement).value,
      ),
    );

  test("the dialog shows what the overlay stored, Save keeps it, and the session settings start afresh", async () => {
    const backend = signedInBackend();
    const win = await openControls(backend);
    // The overlay's panel stored its look in the pages' shared storage in an earlier run.
    const record = '{"fontSize":32,"visibleLines":3,"width":800,"height":160,"x":100,"y":400,"layout":"original-translation"}';
    await win.page.evaluate(([k, v]) => localStorage.setItem(k!, v!), [key, record]);
    await win.page.reload();
    await mountCompleted(win.page);
    await backend.emit("controls://settings", true);
    assert.deepStrictEqual(await lists(win.page), ["original-translation", "32", "3", "en", "ko"]);
    assert.deepStrictEqual(await activeDelay(win.page), ["1500"]);

    await win.page.click("#btn-settings-save");
    await backend.waitForCalls((calls) => calls.some((c) => c.command === "apply_subtitle_preferences"));
    assert.deepStrictEqual(backend.callsOf("controls", "apply_subtitle_preferences").map((c) => c.args["preferences"]), [
      { layout: "original-translation", fontSize: 32, visibleLines: 3, reset: false },
    ]);
    await win.page.context().close();
  });

  test("with nothing stored the dialog shows the defaults", async () => {
    const backend = signedInBackend();
    const win = await openControls(backend);
    await backend.emit("controls://settings", true);
    assert.deepStrictEqual(await lists(win.page), ["translation", "24", "2", "en", "ko"]);
    await win.page.context().close();
  });
});
