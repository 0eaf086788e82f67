import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { DeviceAuthState } from "../../src/bootstrap/payload_types.ts";
import { AuthController, type AuthClient } from "../../src/controls/auth/auth_controller.ts";
import type { AuthView } from "../../src/controls/auth/auth_view.ts";

// The controller's start and end with stand-ins for the view and the client; what it shows is
// tested in the browser suite.

function standIns(listen: Promise<void>) {
  const log: string[] = [];
  const view = {
    onRegenerate: () => () => log.push("view: regenerate handler removed"),
    onConnect: () => () => log.push("view: connect handler removed"),
    onLogout: () => () => log.push("view: logout handlers removed"),
    render: async (snapshot: DeviceAuthState) => {
      log.push(`view: render ${snapshot.status}`);
    },
    diagnostics: () => ({ pairingHidden: true, manualCodeLength: 0, canvasWidth: 0, canvasHeight: 0, qrRender: "not_requested" }),
    setBusy: () => undefined,
    clearPairingCredentials: () => undefined,
    destroy: () => log.push("view: destroyed"),
  };
  const client = {
    onAuthState: async () => {
      await listen;
      log.push("client: listening");
      return () => log.push("client: unlisten");
    },
    getAuthState: async () => {
      log.push("client: get_auth_state");
      return { status: "signed_in", deviceId: "d", accountDisplay: null } satisfies DeviceAuthState;
    },
    setControlsMode: async (expanded: boolean) => {
      log.push(`client: set_controls_mode(${expanded})`);
      return null;
    },
    diagnostic: async () => null,
  };
  const gate = { setAuthEnabled: (signedIn: boolean) => log.push(`gate: ${signedIn}`) };
  const controller = new AuthController(client as unknown as AuthClient, view as unknown as AuthView, gate);
  return { controller, log };
}

describe("the controller's start and end", () => {
  test("init completes once the first snapshot is handled; destroy undoes it, once", async () => {
    const { controller, log } = standIns(Promise.resolve());
    await controller.init();
    assert.deepStrictEqual(log, [
      "client: listening",
      "client: get_auth_state",
      "gate: true",
      "view: render signed_in",
      "client: set_controls_mode(false)",
    ]);
    log.length = 0;
    controller.destroy();
    controller.destroy();
    assert.deepStrictEqual(log, [
      "view: regenerate handler removed",
      "view: logout handlers removed",
      "view: connect handler removed",
      "client: unlisten",
      "gate: false",
      "view: destroyed",
    ]);
  });

  test("destroyed while the listener is being registered: the listener is removed and nothing is fetched", async () => {
    let registered: () => void = () => undefined;
    const { controller, log } = standIns(new Promise<void>((resolve) => (registered = resolve)));
    const started = controller.init();
    controller.destroy();
    registered();
    await started;
    assert.deepStrictEqual(log, [
      "view: regenerate handler removed",
      "view: logout handlers removed",
      "view: connect handler removed",
      "gate: false",
      "view: destroyed",
      "client: listening",
      "client: unlisten",
    ]);
  });
});
