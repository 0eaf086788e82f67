import type { IpcClient } from "./ipc_client.ts";

export const k_frontend_scope = "frontend";

export function frontendMessage(client: IpcClient, text: string): string {
  return `window=${client.currentWindowLabel()} ${text}`;
}

// Fire and forget: only the controls window may write diagnostics, and the other pages must
// behave exactly as if theirs had been accepted, so neither a refusal nor a back-end failure is
// waited for or seen.
export function logFrontend(client: IpcClient, text: string): void {
  client.diagnostic(k_frontend_scope, frontendMessage(client, text)).catch(() => undefined);
}
