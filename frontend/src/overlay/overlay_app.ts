import type { IpcClient } from "../bootstrap/ipc_client.ts";

// The overlay page's mount. It shows nothing yet; its cleanup is what the bootstrap runs once
// before the page unloads.
export async function OverlayApp(_root: HTMLElement, _client: IpcClient): Promise<() => void> {
  return () => undefined;
}
