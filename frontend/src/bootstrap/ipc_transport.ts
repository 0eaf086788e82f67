// The three operations `IpcClient` is built over, and the default transport over the object that
// the desktop shell defines in every page before the page's own script runs.

export interface EventRecord {
  event: string;
  payload: unknown;
}

export type Unlisten = () => void;

// A message channel of the shell's page interface. Passed as a top-level command argument, it
// travels as the shell's channel reference, through which the back end sends to `onmessage`.
export interface PlaybackChannel {
  onmessage: ((message: unknown) => void) | null;
}

export interface IpcTransport {
  // `args` is always an object, empty for a command without arguments. Rejects with the back
  // end's error value unchanged: an `AppError` object or a refusal text.
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  // Subscribes for the event whatever window the back end addressed it to.
  listen(eventName: string, handler: (record: EventRecord) => void): Promise<Unlisten>;
  channelFactory(): PlaybackChannel;
}

// What the shell puts at `window.__QUILLORA_IPC__`.
export interface ShellPageInterface {
  readonly label: string;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (record: EventRecord) => void): Promise<Unlisten>;
  Channel: new () => PlaybackChannel;
}

declare global {
  interface Window {
    __QUILLORA_IPC__?: ShellPageInterface;
  }
}

export function shellPageInterface(): ShellPageInterface {
  const shell = globalThis.window?.__QUILLORA_IPC__;
  if (shell === undefined) {
    throw new Error("The shell's page interface is missing");
  }
  return shell;
}

export function shellTransport(shell: ShellPageInterface = shellPageInterface()): IpcTransport {
  return {
    invoke: (command, args) => shell.invoke(command, args),
    listen: (eventName, handler) => shell.listen(eventName, handler),
    channelFactory: () => new shell.Channel(),
  };
}
