import { createIpcClient } from "../../../src/bootstrap/ipc_client.ts";
import { markWindowKind } from "../../../src/bootstrap/window_kind.ts";
import { defaultQrRenderer, type QrRenderer } from "../../../src/controls/auth/qr_renderer.ts";
import { ControlsApp } from "../../../src/controls/controls_app.ts";

// The controls page's mount, called as the bootstrap calls it but with a QR renderer of the
// test's own: it logs the text of each drawing in `window.__controlsMount.draws` and then draws
// as the sign-in panel's own renderer does.

interface ControlsMount {
  draws: string[];
  mounted: boolean;
  error: string | null;
}

const mount: ControlsMount = { draws: [], mounted: false, error: null };
(window as unknown as { __controlsMount: ControlsMount }).__controlsMount = mount;

const recording: QrRenderer = {
  async render(canvas, text) {
    mount.draws.push(text);
    await defaultQrRenderer.render(canvas, text);
  },
  clear: (canvas) => defaultQrRenderer.clear(canvas),
};

const client = createIpcClient();
markWindowKind(client.currentWindowLabel(), document.documentElement);
const root = document.getElementById("controls-app");
try {
  if (root === null) throw new Error("Controls root is missing");
  await ControlsApp(root, client, { qrRenderer: recording });
  mount.mounted = true;
} catch (error: unknown) {
  mount.error = error instanceof Error ? error.message : String(error);
}
