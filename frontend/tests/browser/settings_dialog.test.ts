import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  k_fallback,
  type MountWindow,
  type Failure,
  appError,
  openAgain,
  openDialog,
  close,
  mountState,
  script,
  callsOf,
  waitUntilWaiting,
  release,
  settled,
  clickAndSettle,
  form,
  k_default_form,
  k_default_session,
  k_default_subtitle,
  commandsAfterStartUp,
  k_busy_controls,
  k_free_controls,
  disabledStates,
  allDisabled,
  busyAttribute,
  useSettingsSite,
} from "./settings_page.ts";

// The settings dialog: its markup, its first state, Save, Cancel and Reset, and missing controls.
const suite = useSettingsSite();

describe("the dialog's markup and first state", () => {
  test("after load the dialog shows the defaults, even when a session with other settings runs", async () => {
    const running = { phase: "running", langA: "ja", langB: "fr", maxEndpointDelayMs: 3000, ttsEnabled: true, sttConnection: "connected" };
    const d = await openDialog(suite, { closed: true, replies: { get_session_state: () => running } });
    assert.equal((await form(d.page)).open, false, "the dialog starts closed");
    await openAgain(d.page);
    assert.deepStrictEqual(await form(d.page), k_default_form);
    assert.deepStrictEqual(await mountState(d.page), {
      init: "completed",
      buildError: undefined,
      savedSession: k_default_session,
      savedSubtitle: k_default_subtitle,
      selectedDelayMs: 1500,
      systemAudioOn: false,
      actionBusy: false,
    });
    assert.deepStrictEqual(d.backend.callsOf("controls").map((c) => c.command), ["get_platform_capabilities"]);
    assert.equal(await d.page.$eval("#settings-overlay", (el) => getComputedStyle(el).display), "grid");
    await close(d);
  });

  test("both language lists hold the sixty languages in table order, by name with the code as value", async () => {
    const d = await openDialog(suite);
    const lists = await d.page.evaluate(() =>
      ["settings-lang-a", "settings-lang-b"].map((id) =>
        [...(document.getElementById(id) as HTMLSelectElement).options].map((o) => `${o.value} ${o.textContent}`),
      ),
    );
    const expected = [
      "en English", "ko Korean", "ja Japanese", "zh Chinese", "es Spanish", "fr French", "de German",
      "pt Portuguese", "it Italian", "nl Dutch", "ru Russian", "ar Arabic", "hi Hindi", "th Thai",
      "vi Vietnamese", "id Indonesian", "ms Malay", "tl Tagalog", "tr Turkish", "pl Polish", "cs Czech",
      "sk Slovak", "hu Hungarian", "ro Romanian", "bg Bulgarian", "hr Croatian", "sr Serbian",
      "sl Slovenian", "uk Ukrainian", "el Greek", "da Danish", "fi Finnish", "sv Swedish", "no Norwegian",
      "he Hebrew", "fa Persian", "bn Bengali", "ta Tamil", "te Telugu", "ml Malayalam", "kn Kannada",
      "gu Gujarati", "mr Marathi", "pa Punjabi", "ur Urdu", "sw Swahili", "af Afrikaans", "sq Albanian",
      "az Azerbaijani", "eu Basque", "be Belarusian", "bs Bosnian", "ca Catalan", "et Estonian",
      "gl Galician", "kk Kazakh", "lv Latvian", "lt Lithuanian", "mk Macedonian", "cy Welsh",
    ];
    assert.deepStrictEqual(lists, [expected, expected]);
    await close(d);
  });

  test("the markup carries the ids, texts, roles and labels of the dialog", async () => {
    const d = await openDialog(suite);
    const facts = await d.page.evaluate(() => {
      const el = (s: string) => document.querySelector(s) as HTMLElement;
      const attrs = (s: string, ...names: string[]) =>
        Object.fromEntries(names.map((n) => [n, el(s).getAttribute(n)]));
      const options = (id: string) =>
        [...(document.getElementById(id) as HTMLSelectElement).options].map((o) => [o.value, o.textContent]);
      const labelOf = (id: string) => (document.querySelector(`label[for="${id}"]`) as HTMLElement).textContent?.trim();
      const byLabelledBy = (s: string) => document.getElementById(el(s).getAttribute("aria-labelledby") ?? "")?.textContent;
      return {
        dialog: attrs("#settings-overlay", "role", "aria-modal", "aria-labelledby"),
        title: el("#settings-title").textContent,
        error: attrs("#settings-error", "role", "aria-live"),
        order: [...document.querySelectorAll(".settings-scroll > #settings-error, .settings-scroll > .settings-section")].map((e) => e.id || e.querySelector("h3")?.textContent),
        languages: byLabelledBy(".settings-lang-row"),
        langLabels: [attrs("#settings-lang-a", "aria-label"), attrs("#settings-lang-b", "aria-label")],
        swap: { text: el("#btn-swap-lang").textContent, ...attrs("#btn-swap-lang", "title", "aria-label") },
        input: byLabelledBy(".settings-input-row"),
        mic: { text: el("#settings-btn-mic").textContent, className: el("#settings-btn-mic").className },
        system: { text: el("#settings-btn-system").textContent, className: el("#settings-btn-system").className },
        filter: attrs("#settings-app-filter", "placeholder", "aria-label"),
        appList: el("#settings-app-list").childElementCount,
        banner: el("#settings-permission-banner").textContent?.replace(/\s+/g, " ").trim(),
        bannerShown: getComputedStyle(el("#settings-permission-banner")).display !== "none",
        bannerHasLineBreak: el("#settings-permission-banner").querySelector("br") !== null,
        statusClass: el("#settings-audio-status").className,
        delayLabel: byLabelledBy(".settings-delay-row"),
        delays: [...document.querySelectorAll(".delay-opt")].map((b) => [(b as HTMLElement).dataset["delay"], b.textContent]),
        hint: el(".settings-delay-row + .settings-hint").textContent,
        speak: el(".settings-toggle-row").textContent?.trim(),
        tts: attrs("#settings-tts-enabled", "type"),
        subtitles: el(".settings-subtitle-heading h3").textContent,
        reset: el("#btn-reset-subtitle-panel").textContent,
        subtitleLabels: ["settings-subtitle-layout", "settings-subtitle-size", "settings-subtitle-lines"].map(labelOf),
        layouts: options("settings-subtitle-layout"),
        sizes: options("settings-subtitle-size"),
        lines: options("settings-subtitle-lines"),
        actions: [...document.querySelectorAll(".settings-actions > button")].map((b) => [b.id, b.textContent]),
      };
    });
    assert.deepStrictEqual(facts, {
      dialog: { role: "dialog", "aria-modal": "true", "aria-labelledby": "settings-title" },
      title: "Settings",
      error: { role: "alert", "aria-live": "polite" },
      order: ["settings-error", "Session", "Translation", "Subtitles"],
      languages: "Languages · two-way translation",
      langLabels: [{ "aria-label": "First language" }, { "aria-label": "Second language" }],
      swap: { text: "⇄", title: "Swap languages", "aria-label": "Swap languages" },
      input: "Input",
      mic: { text: "Mic", className: "mode-btn active" },
      system: { text: "System Audio", className: "mode-btn" },
      filter: { placeholder: "Filter apps…", "aria-label": "Filter applications" },
      appList: 0,
      banner: "Screen Recording permission is required. Grant Permission",
      bannerShown: false,
      bannerHasLineBreak: true,
      statusClass: "settings-hint",
      delayLabel: "Response delay",
      delays: [["500", "0.5s"], ["1000", "1s"], ["1500", "1.5s"], ["2000", "2s"], ["3000", "3s"]],
      hint: "Faster response · More context",
      speak: "Speak translations",
      tts: { type: "checkbox" },
      subtitles: "Subtitles",
      reset: "Reset position & size",
      subtitleLabels: ["Layout", "Size", "Visible lines"],
      layouts: [["translation", "Translation only"], ["original-translation", "Original + Translation"]],
      sizes: [["20", "Small"], ["24", "Medium"], ["28", "Large"], ["32", "XL"]],
      lines: [["1", "1 line"], ["2", "2 lines"], ["3", "3 lines"], ["4", "4 lines"]],
      actions: [["btn-settings-cancel", "Cancel"], ["btn-settings-save", "Save"]],
    });
    await close(d);
  });
});

describe("Save, Cancel and Reset", () => {
  test("Save sends the normalised form to the commit, saves it, closes, and a reopening shows it", async () => {
    const d = await openDialog(suite);
    await d.page.selectOption("#settings-lang-a", "ja");
    await d.page.selectOption("#settings-lang-b", "cy");
    await d.page.click(".delay-opt[data-delay='3000']");
    await d.page.check("#settings-tts-enabled");
    await d.page.selectOption("#settings-subtitle-layout", "original-translation");
    await d.page.selectOption("#settings-subtitle-size", "32");
    await d.page.selectOption("#settings-subtitle-lines", "4");
    assert.deepStrictEqual((await form(d.page)).delays, ["3s"]);
    assert.deepStrictEqual(await callsOf(d.page, "commit"), [], "editing commits nothing");
    await clickAndSettle(d.page, "#btn-settings-save");
    const session = { langA: "ja", langB: "cy", maxEndpointDelayMs: 3000, ttsEnabled: true };
    const subtitle = { layout: "original-translation", fontSize: 32, visibleLines: 4, reset: false };
    assert.deepStrictEqual(await callsOf(d.page, "commit"), [{ session, subtitle }]);
    assert.deepStrictEqual(await callsOf(d.page, "close"), [null]);
    const state = await mountState(d.page);
    assert.deepStrictEqual([state.savedSession, state.savedSubtitle], [session, subtitle]);
    assert.equal((await form(d.page)).open, false);
    await openAgain(d.page);
    assert.deepStrictEqual(await form(d.page), {
      langA: "Japanese", langB: "Welsh", delays: ["3s"], tts: true,
      layout: "Original + Translation", size: "XL", lines: "4 lines", open: true, error: "",
    });
    assert.deepStrictEqual(commandsAfterStartUp(d.backend), [], "the dialog's own commands are none");
    await close(d);
  });

  test("choosing 3s, then Cancel, then opening again shows 1.5s, and Save then sends 1500", async () => {
    const d = await openDialog(suite);
    await d.page.click(".delay-opt[data-delay='3000']");
    await d.page.selectOption("#settings-lang-a", "de");
    await d.page.check("#settings-tts-enabled");
    await d.page.selectOption("#settings-subtitle-size", "20");
    await clickAndSettle(d.page, "#btn-settings-cancel");
    assert.deepStrictEqual(await callsOf(d.page, "close"), [null]);
    assert.deepStrictEqual(await callsOf(d.page, "commit"), [], "Cancel commits nothing");
    assert.deepStrictEqual(await form(d.page), { ...k_default_form, open: false }, "the edits are thrown away");
    await openAgain(d.page);
    assert.deepStrictEqual(await form(d.page), k_default_form);
    await clickAndSettle(d.page, "#btn-settings-save");
    assert.deepStrictEqual(await callsOf(d.page, "commit"), [{ session: k_default_session, subtitle: k_default_subtitle }]);
    await close(d);
  });

  test("Reset sends the saved session with the default preferences and reset true, and stays open", async () => {
    const d = await openDialog(suite);
    // A saved state that differs from the defaults first.
    await d.page.selectOption("#settings-lang-b", "fr");
    await d.page.click(".delay-opt[data-delay='2000']");
    await d.page.selectOption("#settings-subtitle-layout", "original-translation");
    await d.page.selectOption("#settings-subtitle-size", "28");
    await d.page.selectOption("#settings-subtitle-lines", "3");
    await clickAndSettle(d.page, "#btn-settings-save");
    const saved = { ...k_default_session, langB: "fr", maxEndpointDelayMs: 2000 };
    await openAgain(d.page);
    // Unsaved edits, which Reset throws away.
    await d.page.click(".delay-opt[data-delay='3000']");
    await d.page.selectOption("#settings-lang-a", "es");
    await d.page.selectOption("#settings-subtitle-lines", "1");
    await clickAndSettle(d.page, "#btn-reset-subtitle-panel");
    const commits = await callsOf(d.page, "commit");
    assert.deepStrictEqual(commits[1], { session: saved, subtitle: { ...k_default_subtitle, reset: true } });
    assert.deepStrictEqual(await callsOf(d.page, "close"), [null], "Reset does not close");
    assert.deepStrictEqual(await form(d.page), { ...k_default_form, langB: "French", delays: ["2s"] });
    const state = await mountState(d.page);
    assert.deepStrictEqual([state.savedSession, state.savedSubtitle, state.selectedDelayMs], [saved, k_default_subtitle, 2000]);
    await close(d);
  });

  test("choosing 3s, then Reset, then Save keeps the saved delay: the mark and the sent value agree", async () => {
    const d = await openDialog(suite);
    await d.page.click(".delay-opt[data-delay='3000']");
    await clickAndSettle(d.page, "#btn-reset-subtitle-panel");
    assert.deepStrictEqual((await form(d.page)).delays, ["1.5s"]);
    await clickAndSettle(d.page, "#btn-settings-save");
    assert.deepStrictEqual(await callsOf(d.page, "commit"), [
      { session: k_default_session, subtitle: { ...k_default_subtitle, reset: true } },
      { session: k_default_session, subtitle: k_default_subtitle },
    ]);
    await close(d);
  });

  test("the swap exchanges the two selections without a command, and Save sends them swapped", async () => {
    const d = await openDialog(suite);
    await d.page.selectOption("#settings-lang-a", "ja");
    await d.page.click("#btn-swap-lang");
    assert.deepStrictEqual(await form(d.page), { ...k_default_form, langA: "Korean", langB: "Japanese" });
    assert.equal(await mountState(d.page).then((s) => s.actionBusy), false, "the swap is no action");
    await clickAndSettle(d.page, "#btn-settings-save");
    assert.deepStrictEqual((await callsOf(d.page, "commit"))[0], {
      session: { ...k_default_session, langA: "ko", langB: "ja" },
      subtitle: k_default_subtitle,
    });
    assert.deepStrictEqual(commandsAfterStartUp(d.backend), []);
    await close(d);
  });

  test("the same language in both lists is accepted and sent as chosen", async () => {
    const d = await openDialog(suite);
    await d.page.selectOption("#settings-lang-b", "en");
    await clickAndSettle(d.page, "#btn-settings-save");
    assert.deepStrictEqual((await callsOf(d.page, "commit"))[0], {
      session: { ...k_default_session, langB: "en" },
      subtitle: k_default_subtitle,
    });
    assert.equal((await form(d.page)).error, "");
    await close(d);
  });

  test("each delay button marks itself alone and sets the delay that Save sends", async () => {
    const d = await openDialog(suite);
    for (const [delay, text] of [[500, "0.5s"], [1000, "1s"], [2000, "2s"], [3000, "3s"], [1500, "1.5s"]] as const) {
      await d.page.click(`.delay-opt[data-delay='${delay}']`);
      assert.deepStrictEqual((await form(d.page)).delays, [text]);
      assert.equal((await mountState(d.page)).selectedDelayMs, delay);
    }
    await d.page.click(".delay-opt[data-delay='500']");
    await clickAndSettle(d.page, "#btn-settings-save");
    assert.equal((await callsOf(d.page, "commit") as Array<{ session: { maxEndpointDelayMs: number } }>)[0]?.session.maxEndpointDelayMs, 500);
    await close(d);
  });

  test("a failed commit keeps the dialog open with the error, saves nothing, and Save can be tried again", async () => {
    const d = await openDialog(suite);
    await d.page.selectOption("#settings-lang-a", "it");
    await script(d.page, "commit", "fail", { value: appError("stt_connect_failed", "Could not reach the provider", "stt") });
    await clickAndSettle(d.page, "#btn-settings-save");
    assert.deepStrictEqual(await form(d.page), { ...k_default_form, langA: "Italian", error: "Could not reach the provider" });
    assert.deepStrictEqual(await callsOf(d.page, "close"), [], "a failed commit does not close");
    assert.deepStrictEqual((await mountState(d.page)).savedSession, k_default_session);
    await script(d.page, "commit", "succeed");
    await clickAndSettle(d.page, "#btn-settings-save");
    assert.deepStrictEqual((await mountState(d.page)).savedSession, { ...k_default_session, langA: "it" });
    assert.deepStrictEqual(await form(d.page), { ...k_default_form, langA: "Italian", open: false });
    await close(d);
  });

  test("the error line of a failed commit: its message, else the dialog's sentence", async () => {
    const d = await openDialog(suite);
    const cases: Array<{ failure: Failure; shown: string }> = [
      { failure: { exception: "Session restart failed" }, shown: "Session restart failed" },
      { failure: { value: appError("entitlement_in_use", "Entitlement is in use on another device", "usage") }, shown: "Entitlement is in use on another device" },
      // Blank messages fall back to the sentence rather than leaving the error line empty.
      { failure: { value: { code: "x", message: "" } }, shown: k_fallback },
      { failure: { value: { message: "   " } }, shown: k_fallback },
      { failure: { exception: "" }, shown: k_fallback },
      { failure: { value: {} }, shown: k_fallback },
      { failure: { value: "apply_subtitle_preferences not allowed on window controls" }, shown: k_fallback },
      { failure: { value: null }, shown: k_fallback },
    ];
    for (const c of cases) {
      await script(d.page, "commit", "fail", c.failure);
      await clickAndSettle(d.page, "#btn-settings-save");
      const shown = await form(d.page);
      assert.deepStrictEqual([shown.error, shown.open], [c.shown, true], JSON.stringify(c.failure));
      assert.equal(await d.page.$eval("#settings-error", (el) => getComputedStyle(el).display !== "none"), true);
    }
    await close(d);
  });

  test("a failed close on Save keeps the values saved and the dialog open with the error", async () => {
    const d = await openDialog(suite);
    await d.page.click(".delay-opt[data-delay='1000']");
    await script(d.page, "close", "fail", { value: appError("window_unavailable", "Controls window is unavailable", "app") });
    await clickAndSettle(d.page, "#btn-settings-save");
    assert.deepStrictEqual(await form(d.page), { ...k_default_form, delays: ["1s"], error: "Controls window is unavailable" });
    assert.deepStrictEqual((await mountState(d.page)).savedSession, { ...k_default_session, maxEndpointDelayMs: 1000 });
    await close(d);
  });

  test("a failed close on Cancel keeps the dialog open with the error and the edits", async () => {
    const d = await openDialog(suite);
    await d.page.click(".delay-opt[data-delay='3000']");
    await d.page.selectOption("#settings-lang-b", "zh");
    await script(d.page, "close", "fail", { exception: "set_controls_mode failed" });
    await clickAndSettle(d.page, "#btn-settings-cancel");
    assert.deepStrictEqual(await form(d.page), { ...k_default_form, langB: "Chinese", delays: ["3s"], error: "set_controls_mode failed" });
    assert.equal((await mountState(d.page)).selectedDelayMs, 3000);
    assert.deepStrictEqual(await callsOf(d.page, "commit"), []);
    await close(d);
  });

  test("a failed Reset changes nothing: the form keeps its edits and the saved preferences stay", async () => {
    const d = await openDialog(suite);
    await d.page.selectOption("#settings-subtitle-size", "32");
    await script(d.page, "commit", "fail", { value: { code: "invalid_preferences", message: "Preferences out of range" } });
    await clickAndSettle(d.page, "#btn-reset-subtitle-panel");
    assert.deepStrictEqual(await form(d.page), { ...k_default_form, size: "XL", error: "Preferences out of range" });
    assert.deepStrictEqual((await mountState(d.page)).savedSubtitle, k_default_subtitle);
    await close(d);
  });

  test("while Save runs the actions are disabled and the dialog busy; a second Save does nothing", async () => {
    const d = await openDialog(suite);
    await script(d.page, "commit", "wait");
    await d.page.click("#btn-settings-save");
    await waitUntilWaiting(d.page, "commit");
    assert.equal(await busyAttribute(d.page), "true");
    assert.deepStrictEqual(await disabledStates(d.page, k_busy_controls), allDisabled(k_busy_controls, true));
    assert.deepStrictEqual(
      await disabledStates(d.page, k_free_controls),
      allDisabled(k_free_controls, false, { ".delay-opt": 5 }),
      "the form stays usable",
    );
    // The disabled button takes no click; nor does the action run when asked directly.
    await d.page.click("#btn-settings-save", { force: true });
    await d.page.evaluate(() => {
      const c = (window as unknown as MountWindow).__settingsMount.controller;
      return c?.runAction(() => c.commitAndClose());
    });
    assert.equal((await callsOf(d.page, "commit")).length, 1);
    await release(d.page, "commit", "succeed");
    await settled(d.page);
    assert.equal((await callsOf(d.page, "commit")).length, 1);
    assert.deepStrictEqual(await callsOf(d.page, "close"), [null]);
    assert.equal(await busyAttribute(d.page), "false");
    assert.deepStrictEqual(await disabledStates(d.page, k_busy_controls), allDisabled(k_busy_controls, false));
    await close(d);
  });

  test("a Save waiting for its commit that then fails ends busy with the error shown", async () => {
    const d = await openDialog(suite);
    await script(d.page, "commit", "wait");
    await d.page.click("#btn-settings-save");
    await waitUntilWaiting(d.page, "commit");
    await release(d.page, "commit", "fail", { value: appError("stt_connect_failed", "Restart failed", "stt") });
    await settled(d.page);
    assert.deepStrictEqual(await form(d.page), { ...k_default_form, error: "Restart failed" });
    assert.equal(await busyAttribute(d.page), "false");
    await close(d);
  });

  test("the back end opening or closing the dialog rewrites the form from the saved values and clears the error", async () => {
    const d = await openDialog(suite);
    await script(d.page, "commit", "fail", { exception: "boom" });
    await clickAndSettle(d.page, "#btn-settings-save");
    await d.page.click(".delay-opt[data-delay='500']");
    await openAgain(d.page);
    assert.deepStrictEqual(await form(d.page), k_default_form);
    await d.page.click(".delay-opt[data-delay='500']");
    await d.page.evaluate(() => (window as unknown as MountWindow).__settingsMount.controller?.dismissFromNative());
    assert.deepStrictEqual(await form(d.page), { ...k_default_form, open: false });
    assert.equal((await mountState(d.page)).selectedDelayMs, 1500);
    assert.deepStrictEqual(await callsOf(d.page, "close"), [], "neither calls the close callback");
    await close(d);
  });

  test("after destroy the dialog's buttons do nothing", async () => {
    const d = await openDialog(suite);
    await d.page.evaluate(() => (window as unknown as MountWindow).__settingsMount.controller?.destroy());
    await d.page.selectOption("#settings-lang-a", "ja");
    for (const selector of ["#btn-swap-lang", "#btn-settings-save", "#btn-reset-subtitle-panel", "#settings-btn-system", "#settings-btn-mic", "#btn-settings-cancel"]) {
      await d.page.click(selector);
    }
    assert.deepStrictEqual([await callsOf(d.page, "commit"), await callsOf(d.page, "close")], [[], []]);
    assert.deepStrictEqual(await form(d.page), { ...k_default_form, langA: "Japanese" });
    assert.deepStrictEqual(commandsAfterStartUp(d.backend), []);
    await close(d);
  });
});

describe("missing controls", () => {
  test("a missing language list fails the dialog's construction", async () => {
    const d = await openDialog(suite, { page: "settings-without-settings-lang-a.html", closed: true });
    assert.equal((await mountState(d.page)).buildError, "Missing settings control: #settings-lang-a");
    await close(d);
  });

  test("a missing check box fails the opening and shows in the error line of Save and Reset", async () => {
    const d = await openDialog(suite, { page: "settings-without-settings-tts-enabled.html", closed: true });
    const opened = await d.page.evaluate(() => {
      try {
        (window as unknown as MountWindow).__settingsMount.controller?.open();
        return "opened";
      } catch (error) {
        return (error as Error).message;
      }
    });
    assert.equal(opened, "Missing settings control: #settings-tts-enabled");
    await d.page.evaluate(() => document.getElementById("settings-overlay")?.classList.add("visible"));
    for (const button of ["#btn-settings-save", "#btn-reset-subtitle-panel"]) {
      await clickAndSettle(d.page, button);
      assert.equal(await d.page.textContent("#settings-error"), "Missing settings control: #settings-tts-enabled");
    }
    assert.deepStrictEqual(await callsOf(d.page, "close"), []);
    await close(d);
  });

  test("without the error line the actions run as before and a failure shows nowhere", async () => {
    const d = await openDialog(suite, { page: "settings-without-settings-error.html" });
    await script(d.page, "commit", "fail", { exception: "boom" });
    await clickAndSettle(d.page, "#btn-settings-save");
    await script(d.page, "commit", "succeed");
    await clickAndSettle(d.page, "#btn-settings-save");
    assert.equal((await callsOf(d.page, "commit")).length, 2);
    assert.deepStrictEqual(await callsOf(d.page, "close"), [null]);
    await close(d);
  });
});