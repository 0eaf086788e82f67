import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { CommandFailure, Gate } from "./fake_backend.ts";
import {
  k_fallback,
  appError,
  openAgain,
  openDialog,
  close,
  mountState,
  callsOf,
  settled,
  clickAndSettle,
  k_default_session,
  k_default_subtitle,
  inputField,
  k_mic_field,
  k_system_field,
  commandsAfterStartUp,
  k_busy_controls,
  disabledStates,
  allDisabled,
  busyAttribute,
  useSettingsSite,
} from "./settings_page.ts";

// The input field of the settings dialog: Mic and System Audio, the busy state, refusals, the
// recovery from system audio that a session stop ended, and a failing capability query.
const suite = useSettingsSite();

describe("the input source", () => {
  test("the status line shows the back end's label, the banner never shows, and Mic while off sends nothing", async () => {
    const d = await openDialog(suite);
    assert.deepStrictEqual(await inputField(d.page), k_mic_field);
    assert.equal(await d.page.isEnabled("#settings-btn-system"), true);
    await clickAndSettle(d.page, "#settings-btn-mic");
    assert.deepStrictEqual(await inputField(d.page), k_mic_field);
    assert.deepStrictEqual(commandsAfterStartUp(d.backend), []);
    assert.equal(await d.page.$eval("#settings-permission-banner", (el) => getComputedStyle(el).display), "none");
    await close(d);
  });

  test("two clicks on System Audio start with a null filter and stop; the field follows", async () => {
    const d = await openDialog(suite);
    await clickAndSettle(d.page, "#settings-btn-system");
    assert.deepStrictEqual(await inputField(d.page), k_system_field);
    assert.equal(await d.page.isVisible("#settings-app-filter"), true);
    assert.equal(await d.page.$eval("#settings-app-list", (el) => el.childElementCount), 0);
    await d.page.fill("#settings-app-filter", "browser");
    assert.equal(await d.page.$eval("#settings-app-list", (el) => el.childElementCount), 0, "typing does nothing");
    await clickAndSettle(d.page, "#settings-btn-system");
    assert.deepStrictEqual(await inputField(d.page), k_mic_field);
    assert.deepStrictEqual(
      d.backend.callsOf("controls").filter((c) => c.command !== "get_platform_capabilities").map((c) => [c.command, c.args]),
      [["start_system_audio", { filter: null }], ["stop_system_audio", {}]],
    );
    assert.equal(await d.page.textContent("#settings-error"), "");
    await close(d);
  });

  test("Mic while system audio is on stops it and returns the field to Mic", async () => {
    const d = await openDialog(suite);
    await clickAndSettle(d.page, "#settings-btn-system");
    await clickAndSettle(d.page, "#settings-btn-mic");
    assert.deepStrictEqual(await inputField(d.page), k_mic_field);
    assert.deepStrictEqual(commandsAfterStartUp(d.backend), ["start_system_audio", "stop_system_audio"]);
    assert.equal((await mountState(d.page)).systemAudioOn, false);
    await close(d);
  });

  test("while a system-audio command runs both mode buttons and the actions are disabled", async () => {
    const d = await openDialog(suite);
    const gate = new Gate();
    d.backend.reply("start_system_audio", async () => {
      await gate.opened;
      return { status: "capturing" };
    });
    await d.page.click("#settings-btn-system");
    await d.backend.waitForCalls((calls) => calls.some((c) => c.command === "start_system_audio"));
    assert.deepStrictEqual(await disabledStates(d.page, k_busy_controls), allDisabled(k_busy_controls, true));
    assert.equal(await busyAttribute(d.page), "true");
    await d.page.click("#settings-btn-system", { force: true });
    gate.open();
    await settled(d.page);
    assert.deepStrictEqual(await disabledStates(d.page, k_busy_controls), allDisabled(k_busy_controls, false));
    assert.deepStrictEqual(await inputField(d.page), k_system_field);
    assert.deepStrictEqual(commandsAfterStartUp(d.backend), ["start_system_audio"], "the click while busy is ignored");
    await close(d);
  });

  test("a refused start or stop shows the back end's message and leaves the field as it was", async () => {
    const d = await openDialog(suite);
    d.backend.reply("start_system_audio", () => {
      throw new CommandFailure(appError("system_audio_already_running", "System audio capture is already running"));
    });
    await clickAndSettle(d.page, "#settings-btn-system");
    assert.deepStrictEqual(await inputField(d.page), k_mic_field);
    assert.equal(await d.page.textContent("#settings-error"), "System audio capture is already running");
    d.backend.reply("start_system_audio", () => ({ status: "capturing" }));
    d.backend.reply("stop_system_audio", () => {
      throw new CommandFailure(appError("system_audio_stop_failed", "Could not stop system audio"));
    });
    await clickAndSettle(d.page, "#settings-btn-system");
    assert.equal(await d.page.textContent("#settings-error"), "", "a successful action clears the error line");
    for (const button of ["#settings-btn-system", "#settings-btn-mic"]) {
      await clickAndSettle(d.page, button);
      assert.deepStrictEqual(await inputField(d.page), k_system_field, button);
      assert.equal(await d.page.textContent("#settings-error"), "Could not stop system audio", button);
    }
    assert.equal((await mountState(d.page)).systemAudioOn, true);
    await close(d);
  });

  // A session stop ends all capture in the back end, so the field's next stop is refused as
  // "not running": the field returns to Mic, with nothing in the error line, and works on.
  for (const button of ["#settings-btn-system", "#settings-btn-mic"]) {
    test(`the field recovers when ${button} finds system audio already stopped`, async () => {
      const d = await openDialog(suite);
      await clickAndSettle(d.page, "#settings-btn-system");
      d.backend.reply("stop_system_audio", () => {
        throw new CommandFailure(appError("system_audio_not_running", "System audio capture is not running"));
      });
      await clickAndSettle(d.page, button);
      assert.deepStrictEqual(await inputField(d.page), k_mic_field);
      assert.equal(await d.page.textContent("#settings-error"), "");
      assert.equal((await mountState(d.page)).systemAudioOn, false);
      await clickAndSettle(d.page, "#settings-btn-system");
      assert.deepStrictEqual(await inputField(d.page), k_system_field, "the next click starts system audio again");
      assert.deepStrictEqual(commandsAfterStartUp(d.backend), ["start_system_audio", "stop_system_audio", "start_system_audio"]);
      await close(d);
    });
  }

  test("a refusal text with the words of not running is no recovery: only the back end's code counts", async () => {
    const d = await openDialog(suite);
    await clickAndSettle(d.page, "#settings-btn-system");
    d.backend.reply("stop_system_audio", () => {
      throw new CommandFailure("system_audio_not_running");
    });
    await clickAndSettle(d.page, "#settings-btn-system");
    assert.deepStrictEqual(await inputField(d.page), k_system_field);
    assert.equal(await d.page.textContent("#settings-error"), k_fallback);
    await close(d);
  });

  test("a failing capability query fails the start-up, leaves System Audio without a handler and the rest working", async () => {
    const d = await openDialog(suite, {
      replies: {
        get_platform_capabilities: () => {
          throw new CommandFailure(appError("internal", "Capabilities are unavailable", "app"));
        },
      },
    });
    assert.equal((await mountState(d.page)).init, JSON.stringify(appError("internal", "Capabilities are unavailable", "app")));
    await clickAndSettle(d.page, "#settings-btn-system");
    assert.deepStrictEqual(await inputField(d.page), { ...k_mic_field, status: "" });
    assert.equal(await d.page.isEnabled("#settings-btn-system"), true, "the button keeps its markup state");
    await clickAndSettle(d.page, "#settings-btn-mic");
    assert.deepStrictEqual(commandsAfterStartUp(d.backend), [], "neither mode button sent a command");
    await clickAndSettle(d.page, "#btn-reset-subtitle-panel");
    await d.page.click(".delay-opt[data-delay='2000']");
    await d.page.click("#btn-swap-lang");
    await clickAndSettle(d.page, "#btn-settings-save");
    assert.deepStrictEqual(await callsOf(d.page, "commit"), [
      { session: k_default_session, subtitle: { ...k_default_subtitle, reset: true } },
      { session: { ...k_default_session, langA: "ko", langB: "en", maxEndpointDelayMs: 2000 }, subtitle: k_default_subtitle },
    ]);
    await openAgain(d.page);
    await clickAndSettle(d.page, "#btn-settings-cancel");
    assert.deepStrictEqual(await callsOf(d.page, "close"), [null, null]);
    await close(d);
  });
});
