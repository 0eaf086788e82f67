import type { IpcClient } from "../bootstrap/ipc_client.ts";
import type { Unlisten } from "../bootstrap/ipc_transport.ts";
import type { OverlayState } from "../bootstrap/payload_types.ts";
import { SubtitlePanel } from "./subtitle_panel.ts";
import { SubtitleStore } from "./subtitle_store.ts";
import { SubtitleController, SubtitleView } from "./subtitle_view.ts";

// The overlay page's mount: the subtitle panel with its lines, following the back end's subtitle,
// overlay-state and preference events; the controller expires the lines on its own timer. Its
// cleanup is what the bootstrap runs once before the page unloads. A failure part-way leaves what
// was set up in place and returns no cleanup.
export async function OverlayApp(root: HTMLElement, client: IpcClient): Promise<() => void> {
  const content = root.querySelector<HTMLElement>("#subtitle-content");
  const viewport = root.querySelector<HTMLElement>("#subtitle-viewport");
  if (content === null || viewport === null) {
    throw new Error("Overlay markup is incomplete");
  }
  const controller = new SubtitleController(new SubtitleStore(), new SubtitleView(content, viewport));
  const panel = new SubtitlePanel(root);
  panel.init();

  const indicator = root.querySelector<HTMLElement>("#click-through-indicator");
  const applyOverlayState = (state: OverlayState): void => {
    root.classList.toggle("click-through", state.clickThrough);
    indicator?.classList.toggle("visible", !state.clickThrough);
    panel.setClickThrough(state.clickThrough);
  };

  const endSubtitles: Unlisten = await client.onSubtitle((update) => controller.apply(update));
  // An event that arrives while the state is fetched is newer than the fetched state.
  let overlayEvents = 0;
  const endOverlayState: Unlisten = await client.onOverlayState((state) => {
    overlayEvents += 1;
    applyOverlayState(state);
  });
  const noted = overlayEvents;
  const fetched = await client.getOverlayState();
  if (overlayEvents === noted) applyOverlayState(fetched);
  const endPreferences: Unlisten = await client.onSubtitlePreferences((preferences) => {
    panel.applyPreferences(preferences);
    controller.recalculate();
  });

  return () => {
    controller.destroy();
    panel.destroy();
    endSubtitles();
    endOverlayState();
    endPreferences();
  };
}
