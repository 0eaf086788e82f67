import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { createInterface } from "node:readline";
import type { ShellCall } from "./shell_stand_in.ts";

// The program's own command table and state behind the fake shell: tools/ipc_harness, driven by
// one JSON line per request. Its reply lines answer the requests by id; its event lines (the
// events a request sent) go to `onEvent`, in the order the harness wrote them.

type HarnessLine =
  | { id: number; ok: boolean; reply: unknown }
  | { id?: number; error: string }
  | { event: string; window: string; payload: unknown };

const k_stop_limit_ms = 10_000;

export class IpcHarnessLink {
  onEvent: (event: string, window: string, payload: unknown) => void = () => undefined;
  readonly #child: ChildProcessWithoutNullStreams;
  readonly #exited: Promise<void>;
  readonly #pending = new Map<number, (call: ShellCall) => void>();
  #nextId = 1;

  // `args`: the harness's options, such as "--fake-session".
  constructor(program: string, args: readonly string[] = []) {
    this.#child = spawn(program, [...args], { stdio: ["pipe", "pipe", "pipe"] });
    this.#exited = new Promise((done) => this.#child.once("exit", () => done()));
    // The harness writes the back end's diagnostic lines here; keep them out of the test report.
    this.#child.stderr.resume();
    createInterface({ input: this.#child.stdout }).on("line", (line) => this.#read(line));
  }

  request(window: string, command: string, payload: Record<string, unknown>): Promise<ShellCall> {
    const id = this.#nextId++;
    return new Promise((resolve) => {
      this.#pending.set(id, resolve);
      this.#child.stdin.write(`${JSON.stringify({ id, window, command, payload })}\n`);
    });
  }

  // Has the back end send `event` through its own emission function for it, as its background
  // tasks do while the program runs (only "subtitle://update"); the event comes to `onEvent`.
  emit(event: string, payload: unknown): Promise<ShellCall> {
    const id = this.#nextId++;
    return new Promise((resolve) => {
      this.#pending.set(id, resolve);
      this.#child.stdin.write(`${JSON.stringify({ id, emit: event, payload })}\n`);
    });
  }

  async stop(): Promise<void> {
    // The harness ends at the end of its input; SIGTERM by its id if it does not.
    this.#child.stdin.end();
    const timer = setTimeout(() => this.#child.kill("SIGTERM"), k_stop_limit_ms);
    await this.#exited;
    clearTimeout(timer);
  }

  #read(text: string): void {
    const line = JSON.parse(text) as HarnessLine;
    if ("event" in line) {
      this.onEvent(line.event, line.window, line.payload);
      return;
    }
    const settle = line.id === undefined ? undefined : this.#pending.get(line.id);
    if (line.id === undefined || settle === undefined) {
      throw new Error(`ipc_harness wrote an answer to no request: ${text}`);
    }
    this.#pending.delete(line.id);
    if ("error" in line) settle({ ok: false, error: `ipc_harness: ${line.error}` });
    else settle(line.ok ? { ok: true, value: line.reply } : { ok: false, error: line.reply });
  }
}
