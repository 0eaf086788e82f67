import type { Page } from "playwright-core";

// The page side of the desktop shell for browser tests: the same `window.__QUILLORA_IPC__` the
// shell defines before a page's own script runs, forwarding every call to Node through bindings
// (see fake_backend.ts). A call's outcome crosses as {ok, value} or {ok, error} so that a failure
// value reaches the page unchanged, as the shell passes it: an AppError object or a text.

export interface ShellCall {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

export interface ShellBindings {
  invoke(command: string, argsJson: string): Promise<ShellCall>;
  listen(event: string): Promise<ShellCall>;
  unlisten(id: number): Promise<ShellCall>;
}

interface StandInWindow {
  __QUILLORA_IPC__?: unknown;
  __quilloraShellInvoke(command: string, argsJson: string): Promise<ShellCall>;
  __quilloraShellListen(event: string): Promise<ShellCall>;
  __quilloraShellUnlisten(id: number): Promise<ShellCall>;
  __quilloraShellDeliver?: (id: number, record: unknown) => void;
  __quilloraShellChannelSend?: (id: number, message: unknown) => void;
}

// Runs in the page, so it may use nothing from this module's scope.
function defineShellObject(label: string): void {
  const w = window as unknown as StandInWindow;
  const settle = (call: ShellCall): unknown => {
    if (call.ok) return call.value;
    throw call.error;
  };
  const handlers = new Map<number, (record: unknown) => void>();
  const channels = new Map<number, { onmessage: ((message: unknown) => void) | null }>();
  let nextChannel = 1;
  class Channel {
    readonly id = nextChannel++;
    onmessage: ((message: unknown) => void) | null = null;
    constructor() {
      channels.set(this.id, this);
    }
    toJSON(): unknown {
      return { __quilloraChannel: this.id };
    }
  }
  // One failing handler must not keep the record from the others, as in the shell's dispatch.
  const dispatch = (call: () => void): void => {
    try {
      call();
    } catch (error) {
      setTimeout(() => {
        throw error;
      });
    }
  };
  w.__quilloraShellDeliver = (id, record) => {
    const handler = handlers.get(id);
    if (handler) dispatch(() => handler(record));
  };
  w.__quilloraShellChannelSend = (id, message) => {
    const channel = channels.get(id);
    if (channel?.onmessage) {
      const onmessage = channel.onmessage;
      dispatch(() => onmessage(message));
    }
  };
  w.__QUILLORA_IPC__ = Object.freeze({
    label,
    invoke: async (command: string, args: object) =>
      settle(await w.__quilloraShellInvoke(command, JSON.stringify(args ?? {}))),
    listen: async (event: string, handler: (record: unknown) => void) => {
      const id = settle(await w.__quilloraShellListen(event)) as number;
      handlers.set(id, handler);
      return () => {
        handlers.delete(id);
        void w.__quilloraShellUnlisten(id);
      };
    },
    Channel,
  });
}

export async function installShellStandIn(
  page: Page,
  label: string,
  bindings: ShellBindings,
): Promise<void> {
  await page.exposeBinding("__quilloraShellInvoke", (_source, command: string, argsJson: string) =>
    bindings.invoke(command, argsJson),
  );
  await page.exposeBinding("__quilloraShellListen", (_source, event: string) =>
    bindings.listen(event),
  );
  await page.exposeBinding("__quilloraShellUnlisten", (_source, id: number) =>
    bindings.unlisten(id),
  );
  await page.addInitScript(defineShellObject, label);
}
