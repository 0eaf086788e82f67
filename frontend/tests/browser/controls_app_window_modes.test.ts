import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { CommandFailure, type FakeBackend } from "./fake_backend.ts";
import {
  k_failure,
  k_pending,
  k_signed_in,
  k_signed_out,
  modes,
  settingsClosed,
  settle,
  signedInBackend,
  trace,
  waitForDiagnostic,
  useControlsSuite,
  type ControlsWindow,
} from "./controls_app_page.ts";

// The controls page in Chromium behind a scripted back end: the compact or expanded window that
// each of its areas asks for, and when.
const { openControls } = useControlsSuite();

describe("the window modes the page asks for", () => {
  interface ModeCase {
    name: string;
    backend?: (b: FakeBackend) => void;
    act: (win: ControlsWindow, b: FakeBackend) => Promise<void>;
    // The traced calls after the mount (and after `prepare`).
    expected: string[];
    prepare?: (win: ControlsWindow, b: FakeBackend) => Promise<void>;
  }
  const traced = ["set_controls_mode", "apply_subtitle_preferences", "begin_auth_login", "cancel_auth_login", "logout_device"];
  const openSettings = async (win: ControlsWindow) => {
    await win.page.click("#btn-settings");
    await win.page.waitForSelector("#settings-overlay.visible");
  };
  // The desktop cannot sign in: the panel rests on its failed state.
  const failing = (b: FakeBackend) =>
    b.reply("get_auth_state", () => {
      throw new CommandFailure(k_failure);
    });
  // Shown compact by the back end (the tray's Show Controls, the status toggle), which then tells
  // the page with this event.
  const shownCompact = async (win: ControlsWindow, b: FakeBackend) => {
    await b.emit("controls://settings", false);
    await settle(win.page);
  };
  const cases: ModeCase[] = [
    {
      name: "the settings button: expanded, then the dialog",
      act: openSettings,
      expected: ["set_controls_mode(true)"],
    },
    {
      name: "Save: the commit, then compact",
      prepare: openSettings,
      act: async (win) => {
        await win.page.click("#btn-settings-save");
        await settingsClosed(win.page);
      },
      expected: ["apply_subtitle_preferences", "set_controls_mode(false)"],
    },
    {
      name: "Cancel: compact",
      prepare: openSettings,
      act: async (win) => {
        await win.page.click("#btn-settings-cancel");
        await settingsClosed(win.page);
      },
      expected: ["set_controls_mode(false)"],
    },
    {
      name: "the status bar's Log out: expanded before the confirmation shows",
      act: async (win) => {
        await win.page.click("#btn-auth-logout");
        await win.page.waitForSelector("#logout-confirm:not([hidden])");
      },
      expected: ["set_controls_mode(true)"],
    },
    {
      name: "a snapshot that is not signed in: expanded, for every one",
      act: async (win, b) => {
        await b.emit("auth://state", { status: "failed", code: "x", message: "Denied" });
        await b.emit("auth://state", { status: "failed", code: "x", message: "Denied again" });
        await win.page.waitForFunction(() => document.getElementById("auth-error")!.textContent === "Denied again");
      },
      expected: ["set_controls_mode(true)", "set_controls_mode(true)"],
    },
    {
      name: "signed in after another status, settings closed: one compact call",
      backend: (b) => {
        b.reply("get_auth_state", () => k_signed_out);
        b.reply("begin_auth_login", () => k_pending);
      },
      prepare: async (win) => {
        await win.page.waitForSelector('#auth-panel[data-auth-state="pending"]');
        await settle(win.page);
      },
      act: async (win, b) => {
        await b.emit("auth://state", k_signed_in);
        await b.emit("auth://state", k_signed_in);
        await win.page.waitForSelector('#auth-panel[data-auth-state="signed_in"]', { state: "attached" });
        await settle(win.page);
      },
      expected: ["set_controls_mode(false)"],
    },
    {
      name: "signed in after another status, settings open: no compact call",
      backend: (b) => {
        b.reply("get_auth_state", () => ({ status: "failed", code: "x", message: "Denied" }));
      },
      prepare: openSettings,
      act: async (win, b) => {
        await b.emit("auth://state", k_signed_in);
        await win.page.waitForSelector('#auth-panel[data-auth-state="signed_in"]', { state: "attached" });
        await settle(win.page);
      },
      expected: [],
    },
    {
      name: "shown compact while the sign-in failed: expanded again",
      backend: failing,
      act: shownCompact,
      expected: ["set_controls_mode(true)"],
    },
    {
      name: "shown compact while a code waits for approval: expanded again",
      backend: (b) => b.reply("get_auth_state", () => k_pending),
      act: shownCompact,
      expected: ["set_controls_mode(true)"],
    },
    {
      name: "shown compact after the user's Log out: expanded again",
      backend: (b) => b.reply("logout_device", () => k_signed_out),
      prepare: async (win) => {
        await win.page.click("#btn-auth-logout");
        await win.page.click("#btn-logout-confirm");
        await win.page.waitForSelector('#auth-panel[data-auth-state="signed_out"]');
        await settle(win.page);
      },
      act: shownCompact,
      expected: ["set_controls_mode(true)"],
    },
    {
      name: "shown compact while signed in: no call",
      act: shownCompact,
      expected: [],
    },
    {
      name: "Save while the sign-in failed: compact, then expanded again",
      backend: failing,
      prepare: openSettings,
      act: async (win) => {
        await win.page.click("#btn-settings-save");
        await settingsClosed(win.page);
        await settle(win.page);
      },
      expected: ["apply_subtitle_preferences", "set_controls_mode(false)", "set_controls_mode(true)"],
    },
    {
      name: "Cancel while the sign-in failed: compact, then expanded again",
      backend: failing,
      prepare: openSettings,
      act: async (win) => {
        await win.page.click("#btn-settings-cancel");
        await settingsClosed(win.page);
        await settle(win.page);
      },
      expected: ["set_controls_mode(false)", "set_controls_mode(true)"],
    },
    {
      name: "automatic pairing: expanded before begin_auth_login",
      backend: (b) => {
        b.reply("get_auth_state", () => k_signed_in);
        b.reply("begin_auth_login", () => k_pending);
      },
      act: async (win, b) => {
        await b.emit("auth://state", k_signed_out);
        await win.page.waitForSelector('#auth-panel[data-auth-state="pending"]');
        await settle(win.page);
      },
      expected: [
        "set_controls_mode(true)",
        "set_controls_mode(true)",
        "begin_auth_login",
        "set_controls_mode(true)",
      ],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const backend = signedInBackend();
      c.backend?.(backend);
      const win = await openControls(backend);
      await waitForDiagnostic(backend, "usage init completed");
      await settle(win.page);
      await c.prepare?.(win, backend);
      const mark = backend.calls.length;
      await c.act(win, backend);
      assert.deepStrictEqual(trace(backend.calls.slice(mark), traced), c.expected);
      assert.deepStrictEqual(win.errors, []);
      await win.page.context().close();
    });
  }

  test("signed in at start with the settings closed: exactly one compact call", async () => {
    const backend = signedInBackend();
    const win = await openControls(backend);
    await waitForDiagnostic(backend, "usage init completed");
    await settle(win.page);
    assert.deepStrictEqual(modes(backend), [false]);
    await win.page.context().close();
  });
});

