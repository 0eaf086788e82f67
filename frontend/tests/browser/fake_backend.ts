import type { Page } from "playwright-core";
import { installShellStandIn, type ShellCall } from "./shell_stand_in.ts";

// A scripted back end for page tests. It stands in for the shell and the command layer together:
// each call is checked against the windows' grants as the shell checks them (a refused call gets
// a refusal text and reaches no reply script), then answered by the script for its command, else
// by `forward` when one is given (the program's own commands, ipc_harness_link.ts), else with
// the back end's start-up answer where the command never answers null (`k_start_replies`), else
// with null. Events and channel messages are pushed to the pages that subscribed.

// Which window may invoke which of the program's commands, and the shell's event operations.
const k_grants: Record<string, readonly string[]> = {
  controls: [
    "apply_subtitle_preferences", "begin_auth_login", "cancel_auth_login", "cancel_desktop_pairing",
    "check_system_audio_permission", "create_desktop_pairing", "diagnostic_log", "get_auth_state",
    "get_desktop_auth_state", "get_entitlements", "get_platform_capabilities", "get_session_state",
    "get_tts_status", "get_usage_state", "list_system_audio_sources", "logout_desktop",
    "logout_device", "request_system_audio_permission", "set_controls_mode", "set_tts_route",
    "start_session", "start_synthetic_capture", "start_system_audio", "stop_session",
    "stop_synthetic_capture", "stop_system_audio", "translate_mock", "tts_stop",
    "plugin:event|listen", "plugin:event|unlisten",
  ],
  overlay: ["get_overlay_state", "plugin:event|listen", "plugin:event|unlisten"],
  audio: ["audio_playback_completed", "register_audio_player"],
};

// What the program answers right after start-up, for the commands whose reply a page relies on.
const k_start_replies: Record<string, unknown> = {
  get_overlay_state: { clickThrough: true, statusUiVisible: true },
  get_platform_capabilities: {
    platform: "windows",
    systemAudioSupported: true,
    systemAudioLabel: "PulseAudio Monitor",
    applicationFilterSupported: false,
  },
};

export function isGranted(label: string, command: string): boolean {
  return k_grants[label]?.includes(command) ?? false;
}

export function refusalText(label: string, command: string): string {
  return `${command} not allowed on window ${label}`;
}

export interface Call {
  label: string;
  command: string;
  args: Record<string, unknown>;
  refused: boolean;
}

// Thrown by a reply script to fail the command with `value` (an AppError object or a text).
export class CommandFailure {
  constructor(readonly value: unknown) {}
}

export type ReplyScript = (call: Call) => unknown;

interface Subscription {
  id: number;
  page: Page;
  label: string;
  event: string;
}

// A promise that the test settles later, for replies held back on purpose.
export class Gate {
  readonly opened: Promise<void>;
  #open: () => void = () => undefined;
  constructor() {
    this.opened = new Promise((resolve) => {
      this.#open = resolve;
    });
  }
  open(): void {
    this.#open();
  }
}

export type Forward = (call: Call) => Promise<ShellCall>;

export class FakeBackend {
  readonly calls: Call[] = [];
  readonly #forward: Forward | undefined;
  readonly #replies = new Map<string, ReplyScript>();
  readonly #listenFailures = new Map<string, unknown>();
  readonly #subscriptions = new Map<number, Subscription>();
  readonly #callWaiters: Array<() => void> = [];
  #nextSubscription = 1;
  #emitting: Promise<void> = Promise.resolve();

  constructor(forward?: Forward) {
    this.#forward = forward;
  }

  reply(command: string, script: ReplyScript): void {
    this.#replies.set(command, script);
  }

  // Makes every later subscription to `event` fail with `error`, as a failed registration would.
  failListen(event: string, error: unknown): void {
    this.#listenFailures.set(event, error);
  }

  // Makes `page` a window with `label`, before anything is loaded into it.
  async attach(page: Page, label: string): Promise<void> {
    await installShellStandIn(page, label, {
      invoke: (command, argsJson) => this.#invoke(label, command, JSON.parse(argsJson)),
      listen: async (event) => this.#listen(page, label, event),
      unlisten: async (id) => this.#unlisten(label, id),
    });
  }

  // The calls a window made, refused ones included, in order.
  callsOf(label: string, command?: string): Call[] {
    return this.calls.filter((c) => c.label === label && (command === undefined || c.command === command));
  }

  diagnosticsOf(label: string): string[] {
    return this.callsOf(label, "diagnostic_log").map((c) => String(c.args["message"]));
  }

  // Resolves once `predicate` holds for the calls made so far; the caller's test timeout bounds it.
  async waitForCalls(predicate: (calls: Call[]) => boolean): Promise<void> {
    while (!predicate(this.calls)) {
      await new Promise<void>((resolve) => this.#callWaiters.push(resolve));
    }
  }

  subscribersOf(event: string): Subscription[] {
    return [...this.#subscriptions.values()].filter((s) => s.event === event);
  }

  // Sends an event to every page subscribed to it, as the shell delivers one for any target.
  // Events are delivered one after another in the order of the calls, also when not awaited.
  emit(event: string, payload: unknown): Promise<void> {
    const delivered = this.#emitting.then(() => this.#deliver(event, payload));
    this.#emitting = delivered.catch(() => undefined);
    return delivered;
  }

  async #deliver(event: string, payload: unknown): Promise<void> {
    for (const subscription of this.subscribersOf(event)) {
      await subscription.page.evaluate(
        ([id, record]) => {
          const w = window as unknown as { __quilloraShellDeliver(id: number, r: unknown): void };
          w.__quilloraShellDeliver(id, record);
        },
        [subscription.id, { event, payload }] as const,
      );
    }
  }

  // Sends a message on the channel a page passed as an argument, by its reference.
  async sendOnChannel(page: Page, reference: unknown, message: unknown): Promise<void> {
    const id = (reference as { __quilloraChannel?: unknown }).__quilloraChannel;
    if (typeof id !== "number") throw new Error(`not a channel reference: ${JSON.stringify(reference)}`);
    await page.evaluate(
      ([channel, body]) => {
        const w = window as unknown as { __quilloraShellChannelSend(id: number, m: unknown): void };
        w.__quilloraShellChannelSend(channel, body);
      },
      [id, message] as const,
    );
  }

  #record(call: Call): void {
    this.calls.push(call);
    for (const wake of this.#callWaiters.splice(0)) wake();
  }

  async #invoke(label: string, command: string, args: Record<string, unknown>): Promise<ShellCall> {
    const refused = !isGranted(label, command);
    const call: Call = { label, command, args, refused };
    this.#record(call);
    if (refused) return { ok: false, error: refusalText(label, command) };
    const script = this.#replies.get(command);
    if (script === undefined && this.#forward !== undefined) return this.#forward(call);
    try {
      const value = script === undefined ? (k_start_replies[command] ?? null) : await script(call);
      return { ok: true, value };
    } catch (failure) {
      if (failure instanceof CommandFailure) return { ok: false, error: failure.value };
      throw failure;
    }
  }

  #listen(page: Page, label: string, event: string): ShellCall {
    const command = "plugin:event|listen";
    this.#record({ label, command, args: { event }, refused: !isGranted(label, command) });
    if (!isGranted(label, command)) return { ok: false, error: refusalText(label, command) };
    if (this.#listenFailures.has(event)) return { ok: false, error: this.#listenFailures.get(event) };
    const id = this.#nextSubscription++;
    this.#subscriptions.set(id, { id, page, label, event });
    return { ok: true, value: id };
  }

  #unlisten(label: string, id: number): ShellCall {
    const command = "plugin:event|unlisten";
    this.#record({ label, command, args: { id }, refused: !isGranted(label, command) });
    if (!isGranted(label, command)) return { ok: false, error: refusalText(label, command) };
    this.#subscriptions.delete(id);
    return { ok: true, value: null };
  }
}
