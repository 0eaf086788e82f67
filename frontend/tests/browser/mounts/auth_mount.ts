import { createIpcClient } from "../../../src/bootstrap/ipc_client.ts";
import { markWindowKind } from "../../../src/bootstrap/window_kind.ts";
import { AuthController } from "../../../src/controls/auth/auth_controller.ts";
import { AuthView } from "../../../src/controls/auth/auth_view.ts";
import { defaultQrRenderer, type QrRenderer } from "../../../src/controls/auth/qr_renderer.ts";

// The sign-in area of the controls page on its own, over the page's markup and the real
// `IpcClient`, with a recording session gate. The page's query chooses the QR renderer:
//   (none)    the view's own
//   counted   the view's own, with each drawing's text logged in `draws`
//   gated     as counted, but each drawing waits until the test calls `releaseDrawing()`
//   failing   every drawing fails
// and "settings=open" starts it with the settings dialog open.
// What the test reads and sets is `window.__authMount`.

interface AuthMount {
  // Each `setAuthEnabled` of the session gate, in order.
  gateCalls: boolean[];
  // What `options.isSettingsOpen()` answers.
  settingsOpen: boolean;
  draws: string[];
  heldDrawings: number;
  releaseDrawing(): void;
  initCompleted: boolean;
  initError: string | null;
  destroy(): void;
}

const query = new URLSearchParams(location.search);
const releases: Array<() => void> = [];
const mount: AuthMount = {
  gateCalls: [],
  settingsOpen: query.get("settings") === "open",
  draws: [],
  heldDrawings: 0,
  releaseDrawing() {
    const release = releases.shift();
    if (release === undefined) throw new Error("no drawing is waiting");
    mount.heldDrawings = releases.length;
    release();
  },
  initCompleted: false,
  initError: null,
  destroy: () => undefined,
};
(window as unknown as { __authMount: AuthMount }).__authMount = mount;

function counted(hold: boolean): QrRenderer {
  return {
    async render(canvas, text) {
      mount.draws.push(text);
      if (hold) {
        await new Promise<void>((resolve) => {
          releases.push(resolve);
          mount.heldDrawings = releases.length;
        });
      }
      await defaultQrRenderer.render(canvas, text);
    },
    clear: (canvas) => defaultQrRenderer.clear(canvas),
  };
}

const k_failing: QrRenderer = {
  render: async () => {
    throw new Error("cannot encode");
  },
  clear: (canvas) => defaultQrRenderer.clear(canvas),
};

function renderer(mode: string | null): QrRenderer | undefined {
  switch (mode) {
    case "counted":
      return counted(false);
    case "gated":
      return counted(true);
    case "failing":
      return k_failing;
    default:
      return undefined;
  }
}

const client = createIpcClient();
markWindowKind(client.currentWindowLabel(), document.documentElement);
const root = document.getElementById("controls-app");
if (root === null) throw new Error("Controls root is missing");
const view = new AuthView(root, renderer(query.get("qr")), () =>
  client.setControlsMode(true),
);
const controller = new AuthController(
  client,
  view,
  { setAuthEnabled: (signedIn) => mount.gateCalls.push(signedIn) },
  { now: () => Date.now(), isSettingsOpen: () => mount.settingsOpen },
);
mount.destroy = () => controller.destroy();
try {
  await controller.init();
  mount.initCompleted = true;
} catch (error: unknown) {
  mount.initError = error instanceof Error ? error.message : String(error);
}
