import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { CommandFailure, FakeBackend, Gate } from "./fake_backend.ts";
import {
  diagnostics,
  k_account,
  k_failure,
  k_idle,
  k_mount_page,
  k_pending,
  k_signed_out,
  k_settings,
  modes,
  settle,
  signedInBackend,
  waitForDiagnostic,
  useControlsSuite,
} from "./controls_app_page.ts";
import { beforeUnloadListeners, waitForError } from "./page_window.ts";

// The controls page as the program ships it, in Chromium with the pages' policy and a scripted
// back end: how its areas are built and started, what a failure does to the mount, and the QR
// renderer that the mount hands to the sign-in panel.
const { openControls } = useControlsSuite();

const k_chain = [
  "settings init started",
  "settings init completed",
  "session init started",
  "session init completed",
  "usage init started",
  "usage init completed",
];

describe("mounting the controls page", () => {
  test("the first diagnostics are the mount's, the chain's and the sign-in's; the mount waits only for the sign-in", async () => {
    const backend = signedInBackend();
    const held = new Gate();
    backend.reply("get_session_state", async () => {
      await held.opened;
      return k_idle;
    });
    const win = await openControls(backend);
    const atMount = diagnostics(backend);
    assert.deepStrictEqual(atMount.slice(0, 3), ["mount started", "settings init started", "auth init started"]);
    // The sign-in start-up has completed before the bootstrap reports the mount, while the session
    // start-up is still waiting for its snapshot.
    const all = backend.diagnosticsOf("controls");
    assert.ok(all.indexOf("auth init completed") < all.indexOf("window=controls controls mounted"), String(all));
    assert.ok(atMount.includes("session init started"));
    assert.ok(!atMount.includes("session init completed"));
    assert.ok(!atMount.includes("usage init started"));

    held.open();
    await waitForDiagnostic(backend, "usage init completed");
    assert.deepStrictEqual(
      diagnostics(backend).filter((m) => k_chain.includes(m)),
      k_chain,
    );
    assert.deepStrictEqual(
      diagnostics(backend).filter((m) => m.startsWith("auth init")),
      ["auth init started", "auth init completed"],
    );
    assert.deepStrictEqual(win.warnings, []);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });

  const failures = [
    {
      area: "settings",
      fail: (b: FakeBackend) => b.reply("get_platform_capabilities", () => {
        throw new CommandFailure(k_failure);
      }),
    },
    {
      area: "session",
      fail: (b: FakeBackend) => b.reply("get_session_state", () => {
        throw new CommandFailure(k_failure);
      }),
    },
    { area: "usage", fail: (b: FakeBackend) => b.failListen("usage://state", "listen refused") },
  ];
  for (const c of failures) {
    test(`a failing ${c.area} start-up gives one warning and the chain goes on`, async () => {
      const backend = signedInBackend();
      c.fail(backend);
      const win = await openControls(backend);
      const last = c.area === "usage" ? "usage init started" : "usage init completed";
      await waitForDiagnostic(backend, last);
      // The warning of a failed last area comes after its last diagnostic.
      while (win.warnings.length === 0) await new Promise((wake) => setTimeout(wake, 20));
      await settle(win.page);
      const expected = k_chain.filter((m) => m !== `${c.area} init completed`);
      assert.deepStrictEqual(diagnostics(backend).filter((m) => k_chain.includes(m)), expected);
      assert.equal(win.warnings.length, 1, String(win.warnings));
      assert.ok(
        win.warnings[0]!.startsWith(`Controls ${c.area} initialization failed`),
        win.warnings[0],
      );
      assert.ok(diagnostics(backend).includes("auth init completed"));
      assert.deepStrictEqual(win.errors, []);
      await win.page.context().close();
    });
  }

  test("a failing capability query leaves the session area working", async () => {
    const backend = signedInBackend();
    backend.reply("get_platform_capabilities", () => {
      throw new CommandFailure(k_failure);
    });
    const win = await openControls(backend);
    await waitForDiagnostic(backend, "usage init completed");
    await win.page.waitForSelector("#stt-toggle:not([disabled])");
    await win.page.click("#stt-toggle");
    await win.page.waitForFunction(() => document.getElementById("stt-toggle")!.textContent === "Stop");
    assert.deepStrictEqual(
      backend.callsOf("controls", "start_session").map((c) => c.args),
      [{ settings: k_settings, source: k_account }],
    );
    assert.equal(await win.page.textContent("#stt-status-text"), "STT: connected");
    await win.page.context().close();
  });

  test("a failing sign-in start-up fails the mount: no settings subscription, no cleanup", async () => {
    const backend = signedInBackend();
    backend.failListen("auth://state", "listen refused");
    const win = await openControls(backend, false);
    await waitForError(win, "listen refused");
    await waitForDiagnostic(backend, "usage init completed");
    assert.ok(!diagnostics(backend).includes("auth init completed"));
    assert.deepStrictEqual(
      backend.callsOf("controls", "plugin:event|listen").filter((c) => c.args["event"] === "controls://settings"),
      [],
    );
    assert.equal(await beforeUnloadListeners(win.page), 0);
    await win.page.context().close();
  });

  test("failed sign-in commands, as in a build without sign-in, still let the page mount", async () => {
    const backend = signedInBackend();
    const unavailable = {
      code: "invalid_configuration",
      message: "Device authentication is unavailable",
      recoverable: false,
      source: "auth",
    };
    for (const command of ["get_auth_state", "begin_auth_login", "get_usage_state", "get_entitlements"]) {
      backend.reply(command, () => {
        throw new CommandFailure(unavailable);
      });
    }
    const win = await openControls(backend);
    assert.ok(diagnostics(backend).includes("auth init completed"));
    assert.equal(await win.page.textContent("#auth-status"), "Desktop sign-in needs attention");
    assert.equal(await win.page.textContent("#auth-error"), "Device authentication is unavailable");
    // Not signed in: the expanded window, and no start.
    assert.deepStrictEqual(modes(backend), [true]);
    assert.equal(await win.page.$eval("#stt-toggle", (el) => (el as HTMLButtonElement).disabled), true);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });

  test("a QR renderer handed to the mount draws the sign-in panel's code", async () => {
    const backend = signedInBackend();
    backend.reply("get_auth_state", () => k_signed_out);
    backend.reply("begin_auth_login", () => k_pending);
    const win = await openControls(backend, false, k_mount_page);
    await win.page.waitForFunction(() => {
      const mount = (window as unknown as { __controlsMount: { draws: string[]; mounted: boolean } }).__controlsMount;
      return mount.mounted && mount.draws.length > 0;
    });
    await win.page.waitForSelector('#auth-panel[data-auth-state="pending"]');
    assert.deepStrictEqual(
      await win.page.evaluate(() => (window as unknown as { __controlsMount: { draws: string[] } }).__controlsMount.draws),
      [k_pending.qrUri],
    );
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});
