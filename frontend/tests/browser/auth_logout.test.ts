import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import {
  close,
  commands,
  count,
  disabled,
  k_default_failure,
  k_signed_in,
  k_signed_out,
  k_unavailable,
  mountState,
  openAuth,
  panel,
  pending,
  renderLines,
  until,
  useAuthSite,
  waitForPanel,
  waitForQr,
  type AuthWindow,
} from "./auth_window.ts";
import { CommandFailure, FakeBackend, Gate, type Call } from "./fake_backend.ts";

// The sign-in area of the controls page (auth_window.ts): failed commands, logging out with its
// confirmation, the render diagnostics and the controller's end.

useAuthSite();

describe("failures", () => {
  test("get_auth_state fails at start: the failed state; Try again begins without a cancel", async () => {
    const challenge = pending("ta");
    const win = await openAuth({
      script: (b) => {
        b.reply("get_auth_state", () => {
          throw new CommandFailure(k_unavailable);
        });
        b.reply("begin_auth_login", () => challenge);
      },
    });
    assert.deepStrictEqual(await waitForPanel(win, { state: "failed" }), {
      ...(await panel(win.page)),
      status: "Desktop sign-in needs attention",
      error: "Device authentication is unavailable",
      regenerate: "Try again",
      connect: false,
      pairingHidden: true,
      canvas: "0x0",
    });
    await win.page.click("#btn-auth-regenerate");
    await waitForQr(win, challenge.qrUri);
    assert.deepStrictEqual(commands(win.backend), [
      "get_auth_state",
      "set_controls_mode(true)",
      "set_controls_mode(true)",
      "begin_auth_login",
      "set_controls_mode(true)",
    ]);
    await close(win);
  });

  test("the failure snapshot's text: the error's own message, else the panel's sentence", async () => {
    // Each Try again fails with the next error; the message shown for each, in order.
    const cases: Array<[failure: unknown, message: string]> = [
      [{ ...k_unavailable, message: "Sign out before authorizing another device" }, "Sign out before authorizing another device"],
      [{ ...k_unavailable, message: "" }, k_default_failure],
      [{ ...k_unavailable, message: " \n " }, k_default_failure],
      [{ message: "  kept as it is " }, "  kept as it is "],
      [{ message: 7 }, k_default_failure],
      ["begin_auth_login not allowed on window controls", k_default_failure],
      [null, k_default_failure],
    ];
    let next = 0;
    const win = await openAuth({
      script: (b) => {
        b.reply("get_auth_state", () => ({ status: "failed", code: "x", message: "first" }));
        b.reply("begin_auth_login", () => {
          throw new CommandFailure(cases[next++]?.[0]);
        });
      },
    });
    await waitForPanel(win, { state: "failed", error: "first" });
    const shown: string[] = [];
    for (let at = 0; at < cases.length; at += 1) {
      await win.page.click("#btn-auth-regenerate");
      await win.backend.waitForCalls(() => count(win.backend, "begin_auth_login") === at + 1);
      shown.push((await waitForPanel(win, { state: "failed", busy: "false" })).error);
    }
    assert.deepStrictEqual(shown, cases.map((c) => c[1]));
    await close(win);
  });

  test("automatic begin fails: the failed state, and a later signed-out state starts pairing again", async () => {
    const challenge = pending("af");
    const win = await openAuth({
      script: (b) => {
        b.reply("get_auth_state", () => k_signed_out);
        let first = true;
        b.reply("begin_auth_login", () => {
          if (first) {
            first = false;
            throw new CommandFailure({ ...k_unavailable, code: "network_error", message: "The network is down" });
          }
          return challenge;
        });
      },
    });
    await waitForPanel(win, { state: "failed", error: "The network is down", busy: "false" });
    await win.backend.emit("auth://state", k_signed_out);
    await waitForQr(win, challenge.qrUri);
    assert.equal(count(win.backend, "begin_auth_login"), 2);
    await close(win);
  });

  for (const [what, mode] of [["a failing expanded window", "mode"], ["a reply that is no state", "null"]] as const) {
    test(`automatic begin with ${what}: the failure snapshot`, async () => {
      const win = await openAuth({
        script: (b) => {
          b.reply("get_auth_state", () => k_signed_out);
          b.reply("begin_auth_login", () => null);
          if (mode === "mode") {
            b.reply("set_controls_mode", () => {
              throw new CommandFailure({ ...k_unavailable, code: "window_missing", message: "No controls window" });
            });
          }
        },
      });
      await waitForPanel(win, {
        state: "failed",
        busy: "false",
        error: mode === "mode" ? "No controls window" : k_default_failure,
      });
      assert.equal(count(win.backend, "begin_auth_login"), mode === "mode" ? 0 : 1);
      await close(win);
    });
  }
});

describe("logging out", () => {
  async function signedIn(script?: (backend: FakeBackend) => void, settingsOpen = false): Promise<AuthWindow> {
    const win = await openAuth({
      settingsOpen,
      script: (b) => {
        b.reply("get_auth_state", () => k_signed_in);
        script?.(b);
      },
    });
    await waitForPanel(win, { state: "signed_in", compact: true });
    return win;
  }

  async function openConfirmation(win: AuthWindow): Promise<void> {
    await win.page.click("#btn-auth-logout");
    await waitForPanel(win, { dialog: true });
    assert.equal(await win.page.evaluate(() => document.activeElement?.id), "btn-logout-cancel");
  }

  test("Cancel, Escape and a click on the backdrop close the confirmation without a command and return the bar to compact", async () => {
    const closings: Array<[how: string, close: (page: Page) => Promise<void>]> = [
      ["Cancel", (page) => page.click("#btn-logout-cancel")],
      ["Escape", (page) => page.keyboard.press("Escape")],
      ["a click on the backdrop", (page) => page.mouse.click(5, 5)],
    ];
    const win = await signedIn();
    // Escape while the confirmation is hidden does nothing and keeps its default action.
    const escape = () =>
      win.page.evaluate(() => !document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", cancelable: true, bubbles: true })));
    assert.equal(await escape(), false);
    const expected = ["get_auth_state", "set_controls_mode(false)"];
    for (const [how, closeDialog] of closings) {
      await openConfirmation(win);
      await closeDialog(win.page);
      await waitForPanel(win, { dialog: false, state: "signed_in", compact: true });
      assert.equal(await win.page.evaluate(() => document.activeElement?.id), "btn-auth-logout", how);
      expected.push("set_controls_mode(true)", "set_controls_mode(false)");
      await win.backend.waitForCalls(() => commands(win.backend).length === expected.length);
      assert.deepStrictEqual(commands(win.backend), expected, how);
    }
    await openConfirmation(win);
    assert.equal(await escape(), true);
    await waitForPanel(win, { dialog: false });
    assert.equal(await escape(), false);
    expected.push("set_controls_mode(true)", "set_controls_mode(false)");
    await win.backend.waitForCalls(() => commands(win.backend).length === expected.length);
    assert.deepStrictEqual(commands(win.backend), expected);
    await close(win);
  });

  test("closed while the settings are open: no compact call; a click inside the card keeps it open", async () => {
    const win = await signedIn(undefined, true);
    await openConfirmation(win);
    await win.page.click("#logout-confirm .logout-text");
    assert.equal((await panel(win.page)).dialog, true);
    await win.page.click("#btn-logout-cancel");
    await waitForPanel(win, { dialog: false });
    assert.deepStrictEqual(commands(win.backend), ["get_auth_state", "set_controls_mode(true)"]);
    await close(win);
  });

  test("the confirmation shows although the expanded window fails", async () => {
    const win = await signedIn((b) =>
      b.reply("set_controls_mode", () => {
        throw new CommandFailure({ ...k_unavailable, code: "window_missing", message: "No controls window" });
      }),
    );
    await openConfirmation(win);
    await close(win);
  });

  test("Log out: logging out with the buttons disabled, then signed out with no pairing until Connect account", async () => {
    const answer = new Gate();
    const challenge = pending("lo");
    const win = await signedIn((b) => {
      b.reply("logout_device", async () => {
        await answer.opened;
        return k_signed_out;
      });
      b.reply("begin_auth_login", () => challenge);
    });
    await openConfirmation(win);
    await win.page.click("#btn-logout-confirm");
    await waitForPanel(win, { dialog: false, status: "Logging out…", busy: "true" });
    assert.deepStrictEqual(await disabled(win.page), {
      "btn-auth-regenerate": true,
      "btn-auth-logout": true,
      "btn-auth-connect": true,
      "btn-logout-confirm": true,
      "btn-logout-cancel": false,
    });
    answer.open();
    await waitForPanel(win, { state: "signed_out", status: "Signed out", connect: true, compact: false, busy: "false" });
    await win.backend.emit("auth://state", k_signed_out);
    await until(async () => renderLines(win.backend).filter((l) => l.startsWith("phase=after status=signed_out")).length === 2);
    assert.equal(count(win.backend, "begin_auth_login"), 0);
    assert.deepStrictEqual(commands(win.backend).slice(0, 4), [
      "get_auth_state",
      "set_controls_mode(false)",
      "set_controls_mode(true)",
      "logout_device",
    ]);
    assert.deepStrictEqual((await mountState(win.page)).gateCalls, [true, false, false]);
    await win.page.click("#btn-auth-connect");
    await waitForQr(win, challenge.qrUri);
    assert.equal(count(win.backend, "begin_auth_login"), 1);
    await close(win);
  });

  test("a failing log-out: the failure snapshot, and a later signed-out state starts no pairing", async () => {
    const win = await signedIn((b) =>
      b.reply("logout_device", () => {
        throw new CommandFailure({ ...k_unavailable, code: "network_error", message: "The network is down" });
      }),
    );
    await openConfirmation(win);
    await win.page.click("#btn-logout-confirm");
    await waitForPanel(win, { state: "failed", error: "The network is down", regenerate: "Try again", busy: "false" });
    await win.backend.emit("auth://state", k_signed_out);
    await waitForPanel(win, { state: "signed_out", connect: true });
    assert.equal(count(win.backend, "begin_auth_login"), 0);
    await close(win);
  });
});

describe("render diagnostics", () => {
  test("the lines of a pending snapshot: lengths and flags only", async () => {
    const challenge = pending("dg");
    const win = await openAuth({ script: (b) => b.reply("get_auth_state", () => challenge) });
    await waitForQr(win, challenge.qrUri);
    await win.backend.emit("auth://state", k_signed_in);
    await until(async () => renderLines(win.backend).length === 5);
    const pendingItems = "snapshot.challenge=true snapshot.manual-code.length=8 snapshot.qr=true snapshot.expires=true";
    assert.deepStrictEqual(renderLines(win.backend), [
      `phase=before status=pending ${pendingItems} pairing.hidden=true manual-code.length=0 canvas=208x208 qr=not_requested`,
      // The drawing (synchronous in the encoder) runs before the handling goes on.
      `phase=after status=pending ${pendingItems} pairing.hidden=false manual-code.length=9 canvas=208x208 qr=pending`,
      `phase=settled status=pending ${pendingItems} pairing.hidden=false manual-code.length=9 canvas=208x208 qr=pending`,
      "phase=before status=signed_in pairing.hidden=false manual-code.length=9 canvas=208x208 qr=success",
      "phase=after status=signed_in pairing.hidden=true manual-code.length=0 canvas=0x0 qr=not_requested",
    ]);
    await close(win);
  });

  test("a pending snapshot with missing values reports them absent", async () => {
    const partial = { status: "pending", challengeId: "challenge-odd-1", manualCode: null, qrUri: "", expiresAt: 5 };
    const win = await openAuth({ script: (b) => b.reply("get_auth_state", () => partial) });
    await until(async () => renderLines(win.backend).length >= 2);
    assert.equal(
      renderLines(win.backend)[1],
      "phase=after status=pending snapshot.challenge=true snapshot.manual-code.length=0 snapshot.qr=false snapshot.expires=false pairing.hidden=false manual-code.length=0 canvas=0x0 qr=pending",
    );
    await close(win);
  });
});

describe("destroy", () => {
  test("ends the subscription, tells the gate, clears the view and stops the countdown", async () => {
    const challenge = pending("ds", 5_000);
    const win = await openAuth({ script: (b) => b.reply("get_auth_state", () => challenge) });
    await waitForQr(win, challenge.qrUri);
    await win.page.evaluate(() => (window as unknown as { __authMount: { destroy(): void } }).__authMount.destroy());
    await win.backend.waitForCalls((calls: Call[]) => calls.some((c) => c.command === "plugin:event|unlisten"));
    assert.deepStrictEqual(await panel(win.page), {
      ...(await panel(win.page)),
      code: "",
      countdown: "",
      error: "",
      compact: false,
      canvas: "0x0",
    });
    assert.deepStrictEqual((await mountState(win.page)).gateCalls, [false, false]);
    await win.page.clock.runFor(10_000);
    await win.page.click("#btn-auth-regenerate");
    assert.deepStrictEqual(commands(win.backend), ["get_auth_state", "set_controls_mode(true)"]);
    assert.equal(win.backend.subscribersOf("auth://state").length, 0);
    await close(win);
  });
});
