import { mountAudioPage } from "../audio/audio_page.ts";
import { ControlsApp } from "../controls/controls_app.ts";
import { OverlayApp } from "../overlay/overlay_app.ts";
import type { IpcClient } from "./ipc_client.ts";
import { frontendMessage, k_frontend_scope, logFrontend } from "./log_frontend.ts";
import { markWindowKind, windowKindForLabel } from "./window_kind.ts";

export type Cleanup = () => void;

// The page mounts, replaceable so that the order of the steps can be shown without the pages.
export interface PageMounts {
  overlay(root: HTMLElement, client: IpcClient): Promise<Cleanup>;
  controls(root: HTMLElement, client: IpcClient): Promise<Cleanup>;
  audio(client: IpcClient): Promise<void>;
}

const k_page_mounts: PageMounts = {
  overlay: OverlayApp,
  controls: ControlsApp,
  audio: mountAudioPage,
};

// The unload event may be dispatched more than once (a cancelled unload, then the real one); a
// cleanup that ends subscriptions must still run only once.
function runOnceBeforeUnload(target: Window, cleanup: Cleanup): void {
  let ran = false;
  target.addEventListener("beforeunload", () => {
    if (ran) return;
    ran = true;
    cleanup();
  });
}

// Runs once per page load, after the document has been parsed. A missing root or a failed mount
// ends it with that error; nothing already set up is undone and nothing is retried.
export async function bootstrap(
  client: IpcClient,
  doc: Document = document,
  mounts: PageMounts = k_page_mounts,
): Promise<void> {
  const label = client.currentWindowLabel();
  const target = doc.defaultView ?? window;

  // The one diagnostic that is waited for, so that the back end's log shows the page was reached
  // before anything else happens; a refusal (overlay, audio) is as good as an answer.
  await client
    .diagnostic(k_frontend_scope, frontendMessage(client, `bootstrap readyState=${doc.readyState}`))
    .catch(() => undefined);
  markWindowKind(label, doc.documentElement);
  logFrontend(client, "window shell mounted");

  switch (windowKindForLabel(label)) {
    case "audio":
      await mounts.audio(client);
      return;
    case "controls": {
      const root = doc.getElementById("controls-app");
      logFrontend(client, `controls root present=${root !== null}`);
      if (root === null) throw new Error("Controls root is missing");
      const cleanup = await mounts.controls(root, client);
      logFrontend(client, "controls mounted");
      runOnceBeforeUnload(target, cleanup);
      return;
    }
    case "overlay": {
      const root = doc.getElementById("app");
      if (root === null) throw new Error("Overlay root is missing");
      const cleanup = await mounts.overlay(root, client);
      runOnceBeforeUnload(target, cleanup);
      return;
    }
  }
}
