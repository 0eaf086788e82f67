import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  k_running_on_wallet,
  k_settings,
  k_signed_in,
  k_wallet,
  settingsClosed,
  settingsOpen,
  settle,
  signedInBackend,
  trace,
  waitForDiagnostic,
  useControlsSuite,
} from "./controls_app_page.ts";

// The controls page's areas wired to one another, in Chromium behind a scripted back end: a
// settings change restarting a running session, the start gate, and the order of the cleanup.
const { openControls } = useControlsSuite();

describe("the areas wired to one another", () => {
  test("a Save while running stops the session and starts it with the running source and the new settings", async () => {
    const backend = signedInBackend();
    backend.reply("get_session_state", () => k_running_on_wallet);
    const win = await openControls(backend);
    await waitForDiagnostic(backend, "usage init completed");
    await win.page.click("#btn-settings");
    await win.page.waitForSelector("#settings-overlay.visible");
    await win.page.click('.delay-opt[data-delay="3000"]');
    const mark = backend.calls.length;
    await win.page.click("#btn-settings-save");
    await settingsClosed(win.page);
    const after = backend.calls.slice(mark);
    assert.deepStrictEqual(
      trace(after, ["stop_session", "start_session", "apply_subtitle_preferences", "set_controls_mode"]),
      ["stop_session", "start_session", "apply_subtitle_preferences", "set_controls_mode(false)"],
    );
    assert.deepStrictEqual(after.find((c) => c.command === "start_session")!.args, {
      settings: { ...k_settings, maxEndpointDelayMs: 3000 },
      source: k_wallet,
    });
    assert.deepStrictEqual(after.find((c) => c.command === "apply_subtitle_preferences")!.args, {
      preferences: { layout: "translation", fontSize: 24, visibleLines: 2, reset: false },
    });
    assert.equal(await win.page.textContent("#stt-toggle"), "Stop");
    await win.page.context().close();
  });

  test("the Start button follows sign-in and usage through the composition", async () => {
    const backend = signedInBackend();
    backend.reply("get_auth_state", () => ({ status: "failed", code: "x", message: "Denied" }));
    backend.reply("get_usage_state", () => ({ phase: "active", billableSeconds: 0, remainingSeconds: 60 }));
    const win = await openControls(backend);
    await waitForDiagnostic(backend, "usage init completed");
    const disabled = () => win.page.$eval("#stt-toggle", (el) => (el as HTMLButtonElement).disabled);
    assert.equal(await disabled(), true);
    // Signed in, but the usage phase refuses a start.
    await backend.emit("auth://state", k_signed_in);
    await win.page.waitForSelector('#auth-panel[data-auth-state="signed_in"]', { state: "attached" });
    await settle(win.page);
    assert.equal(await disabled(), true);
    // The usage controller's change reaches the session controller.
    await backend.emit("usage://state", { phase: "stopped", billableSeconds: 0, remainingSeconds: 60 });
    await win.page.waitForSelector("#stt-toggle:not([disabled])");
    // Signing out closes it again.
    await backend.emit("auth://state", { status: "failed", code: "x", message: "Denied" });
    await win.page.waitForSelector("#stt-toggle[disabled]");
    await win.page.context().close();
  });

  test("the cleanup ends the settings subscription, then the sign-in, usage and session areas", async () => {
    const backend = signedInBackend();
    const win = await openControls(backend);
    await waitForDiagnostic(backend, "usage init completed");
    await settle(win.page);
    const events = [
      "controls://settings",
      "auth://state",
      "usage://state",
      "usage://exhausted",
      "session://state",
      "stt://connection",
      "tts://state",
      "app://error",
    ];
    const eventOf = new Map<number, string>();
    for (const event of events) {
      const subscribed = backend.subscribersOf(event);
      assert.equal(subscribed.length, 1, event);
      eventOf.set(subscribed[0]!.id, event);
    }
    // Listening order within each area, as the area registered them.
    const listened = backend
      .callsOf("controls", "plugin:event|listen")
      .map((c) => String(c.args["event"]))
      .filter((e) => events.includes(e));
    const within = (area: string[]) => listened.filter((e) => area.includes(e));

    const mark = backend.calls.length;
    await win.page.evaluate(() => window.dispatchEvent(new Event("beforeunload")));
    await backend.waitForCalls((calls) => calls.slice(mark).filter((c) => c.command === "plugin:event|unlisten").length >= events.length);
    const ended = backend.calls
      .slice(mark)
      .filter((c) => c.command === "plugin:event|unlisten")
      .map((c) => eventOf.get(Number(c.args["id"])));
    assert.deepStrictEqual(ended, [
      "controls://settings",
      "auth://state",
      ...within(["usage://state", "usage://exhausted"]),
      ...within(["session://state", "stt://connection", "tts://state", "app://error"]),
    ]);
    // The window mode stays as it is, and the settings button does nothing any more.
    await win.page.click("#btn-settings");
    await settle(win.page);
    assert.deepStrictEqual(trace(backend.calls.slice(mark), ["set_controls_mode", "get_usage_state", "get_entitlements"]), []);
    assert.equal(await settingsOpen(win.page), false);
    assert.equal(await win.page.getAttribute("#usage-status", "data-usage-phase"), "unavailable");
    assert.equal(await win.page.$eval("#auth-compact", (el) => (el as HTMLElement).hidden), true);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});
