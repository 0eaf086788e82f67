import type { IpcClient } from "../../bootstrap/ipc_client.ts";
import type { DeviceAuthState } from "../../bootstrap/payload_types.ts";
import { failureSnapshot } from "./auth_format.ts";
import type { AuthView } from "./auth_view.ts";
import { RegenerateGuard } from "./regenerate_guard.ts";

export type AuthClient = Pick<
  IpcClient,
  | "getAuthState"
  | "beginAuthLogin"
  | "cancelAuthLogin"
  | "logoutDevice"
  | "setControlsMode"
  | "diagnostic"
  | "onAuthState"
>;

// Tells the rest of the page whether the desktop is signed in.
export interface AuthSessionGate {
  setAuthEnabled(signedIn: boolean): void;
}

export interface AuthControllerOptions {
  // Wall-clock time in milliseconds.
  now?: () => number;
  isSettingsOpen?: () => boolean;
}

type PendingState = Extract<DeviceAuthState, { status: "pending" }>;
type Phase = "before" | "after" | "settled";

const k_render_scope = "auth-render";
const k_tick_ms = 250;

// Runs a call whose outcome nobody waits for; its failure, also a synchronous one, is dropped.
function unawaited(call: () => Promise<unknown>): void {
  try {
    void call().catch(() => undefined);
  } catch {
    // dropped as well
  }
}

// A reply that is no state at all (null, a text) cannot be shown; it counts as a failure.
function stateOf(reply: unknown): DeviceAuthState {
  if (typeof reply === "object" && reply !== null && typeof (reply as { status?: unknown }).status === "string") {
    return reply as DeviceAuthState;
  }
  throw new Error("");
}

// Follows the back end's sign-in state: shows each snapshot it gets, runs the sign-in commands one
// at a time, counts a shown challenge down and replaces it once when it expires. What the panel
// shows is always the last snapshot handled: one the back end sent or returned, or the failure
// snapshot of a failed command.
export class AuthController {
  readonly #client: AuthClient;
  readonly #view: AuthView;
  readonly #gate: AuthSessionGate;
  readonly #now: () => number;
  readonly #isSettingsOpen: () => boolean;
  readonly #guard = new RegenerateGuard();
  readonly #removals: Array<() => void> = [];
  #alive = true;
  #current: DeviceAuthState | undefined;
  #eventCount = 0;
  #queue: Promise<void> = Promise.resolve();
  #busy = false;
  #pairingRequested = false;
  #loggedOutByUser = false;
  #timer: ReturnType<typeof setInterval> | undefined;

  constructor(client: AuthClient, view: AuthView, sessionGate: AuthSessionGate, options: AuthControllerOptions = {}) {
    this.#client = client;
    this.#view = view;
    this.#gate = sessionGate;
    this.#now = options.now ?? (() => Date.now());
    this.#isSettingsOpen = options.isSettingsOpen ?? (() => false);
  }

  // Completes once the first snapshot has been handled; an automatic begin that it started runs on.
  async init(): Promise<void> {
    this.#removals.push(
      this.#view.onRegenerate(() => this.#regenerate()),
      this.#view.onLogout(
        () => this.#logout(),
        () => this.#confirmationDismissed(),
      ),
      this.#view.onConnect(() => this.#connect()),
    );
    const unlisten = await this.#client.onAuthState((state) => {
      this.#eventCount += 1;
      void this.#enqueue(state);
    });
    if (!this.#alive) {
      unlisten();
      return;
    }
    this.#removals.push(unlisten);
    const seen = this.#eventCount;
    let snapshot: DeviceAuthState;
    try {
      snapshot = stateOf(await this.#client.getAuthState());
    } catch (error: unknown) {
      snapshot = failureSnapshot(error);
    }
    if (this.#alive && this.#eventCount === seen) await this.#enqueue(snapshot);
  }

  // The window has turned compact (the tray's Show Controls, the status toggle, the settings
  // dialog's close). The compact bar has no room for the sign-in panel, which then hides Start
  // and the gear behind its clipped card: while the desktop is not signed in, the expanded window
  // is asked for again. Not waited for; its failure is dropped.
  windowCompacted(): void {
    if (!this.#alive || this.#current?.status === "signed_in") return;
    unawaited(() => this.#client.setControlsMode(true));
  }

  destroy(): void {
    if (!this.#alive) return;
    this.#alive = false;
    this.#stopTimer();
    for (const removal of this.#removals.splice(0)) {
      try {
        removal();
      } catch {
        // an ended subscription or listener is gone either way
      }
    }
    this.#current = undefined;
    this.#pairingRequested = false;
    this.#gate.setAuthEnabled(false);
    this.#view.destroy();
  }

  // Snapshots are handled one after another in the order they came; a failing handling does not
  // stop the ones after it. Resolves when this one has been handled.
  #enqueue(snapshot: DeviceAuthState): Promise<void> {
    this.#queue = this.#queue.then(() => this.#handle(snapshot)).catch(() => undefined);
    return this.#queue;
  }

  async #drained(): Promise<void> {
    let tail: Promise<void>;
    do {
      tail = this.#queue;
      await tail;
    } while (tail !== this.#queue);
  }

  async #handle(snapshot: DeviceAuthState): Promise<void> {
    if (!this.#alive) return;
    const previous = this.#current?.status;
    this.#current = snapshot;
    const status = snapshot.status;
    this.#gate.setAuthEnabled(status === "signed_in");
    if (status !== "pending") this.#stopTimer();
    if (status !== "signed_out") this.#pairingRequested = false;
    if (status !== "signed_in") unawaited(() => this.#client.setControlsMode(true));
    this.#logRender("before", status);
    await this.#view.render(snapshot, this.#now());
    this.#logRender("after", status);
    if (status === "pending") queueMicrotask(() => this.#logRender("settled", status));
    if (!this.#alive) return;
    switch (snapshot.status) {
      case "signed_out":
        if (!this.#loggedOutByUser) this.#ensurePairing();
        break;
      case "pending":
        this.#startTimer(snapshot);
        break;
      case "signed_in":
        if (previous !== "signed_in" && !this.#isSettingsOpen()) {
          unawaited(() => this.#client.setControlsMode(false));
        }
        break;
      default:
        break;
    }
  }

  // Regenerate and Try again, and the countdown at expiry.
  #regenerate(): void {
    if (!this.#alive || this.#busy) return;
    const wasPending = this.#current?.status === "pending";
    this.#view.clearPairingCredentials();
    this.#stopTimer();
    this.#runAction(async () => {
      if (wasPending) await this.#client.cancelAuthLogin().catch(() => undefined);
      if (!this.#alive) return undefined;
      await this.#client.setControlsMode(true);
      if (!this.#alive) return undefined;
      return stateOf(await this.#client.beginAuthLogin());
    });
  }

  // One automatic begin per signed-out period.
  #ensurePairing(): void {
    if (!this.#alive || this.#pairingRequested) return;
    const started = this.#runAction(
      async () => {
        await this.#client.setControlsMode(true);
        if (!this.#alive) return undefined;
        return stateOf(await this.#client.beginAuthLogin());
      },
      () => {
        this.#pairingRequested = false;
      },
    );
    if (started) this.#pairingRequested = true;
  }

  #connect(): void {
    this.#loggedOutByUser = false;
    this.#ensurePairing();
  }

  // The confirmation's Log out, after the dialog has closed.
  #logout(): void {
    if (!this.#alive) return;
    this.#loggedOutByUser = true;
    this.#view.setLoggingOut();
    this.#runAction(async () => stateOf(await this.#client.logoutDevice()));
  }

  // The confirmation asked for the expanded window; closed without logging out, a signed-in bar
  // goes back to compact unless the settings dialog still needs the room.
  #confirmationDismissed(): void {
    if (!this.#alive || this.#current?.status !== "signed_in" || this.#isSettingsOpen()) return;
    unawaited(() => this.#client.setControlsMode(false));
  }

  // Single-flight: refused while another action runs. Answers whether the action started.
  #runAction(action: () => Promise<DeviceAuthState | undefined>, onFailure?: () => void): boolean {
    if (!this.#alive || this.#busy) return false;
    const seen = this.#eventCount;
    this.#busy = true;
    this.#view.setBusy(true);
    void this.#completeAction(action, onFailure, seen);
    return true;
  }

  async #completeAction(
    action: () => Promise<DeviceAuthState | undefined>,
    onFailure: (() => void) | undefined,
    seen: number,
  ): Promise<void> {
    try {
      let result: DeviceAuthState | undefined;
      try {
        result = await action();
      } catch (error: unknown) {
        onFailure?.();
        result = failureSnapshot(error);
      }
      await this.#applyActionResult(result, seen);
    } catch {
      // goes no further
    } finally {
      this.#busy = false;
      if (this.#alive) this.#view.setBusy(false);
    }
    try {
      this.#reconcile();
    } catch {
      // goes no further
    }
  }

  // An event that arrived while the action ran is newer than its answer: the answer is dropped
  // and a fresh state is fetched instead.
  async #applyActionResult(result: DeviceAuthState | undefined, seen: number): Promise<void> {
    await this.#drained();
    if (!this.#alive) return;
    if (this.#eventCount === seen) {
      if (result !== undefined) await this.#enqueue(result);
      return;
    }
    const before = this.#eventCount;
    let fetched: DeviceAuthState;
    try {
      fetched = stateOf(await this.#client.getAuthState());
    } catch {
      await this.#drained();
      return;
    }
    await this.#drained();
    if (this.#alive && this.#eventCount === before) await this.#enqueue(fetched);
  }

  // A signed-out state that arrived while an action ran could not start pairing then.
  #reconcile(): void {
    if (!this.#alive || this.#busy || this.#current?.status !== "signed_out" || this.#loggedOutByUser) return;
    this.#pairingRequested = false;
    this.#ensurePairing();
  }

  #startTimer(snapshot: PendingState): void {
    this.#stopTimer();
    const tick = () => {
      if (!this.#alive) return;
      const current = this.#current;
      if (current?.status !== "pending" || current.challengeId !== snapshot.challengeId) return;
      const now = this.#now();
      if (this.#busy) return;
      if (this.#guard.shouldRegenerate(snapshot.challengeId, snapshot.expiresAt, now)) {
        this.#stopTimer();
        this.#regenerate();
        return;
      }
      void this.#view.render(snapshot, now);
    };
    this.#timer = setInterval(tick, k_tick_ms);
    tick();
  }

  #stopTimer(): void {
    if (this.#timer === undefined) return;
    clearInterval(this.#timer);
    this.#timer = undefined;
  }

  // Presence and lengths only: never the code, the QR text, the challenge id or the expiry.
  #logRender(phase: Phase, status: string): void {
    const items = [`phase=${phase}`, `status=${status}`];
    const current = this.#current;
    if (current?.status === "pending") {
      const code: unknown = current.manualCode;
      const uri: unknown = current.qrUri;
      items.push(
        `snapshot.challenge=${typeof current.challengeId === "string"}`,
        `snapshot.manual-code.length=${typeof code === "string" ? code.length : 0}`,
        `snapshot.qr=${typeof uri === "string" && uri.length > 0}`,
        `snapshot.expires=${typeof current.expiresAt === "string"}`,
      );
    }
    const view = this.#view.diagnostics();
    items.push(
      `pairing.hidden=${view.pairingHidden}`,
      `manual-code.length=${view.manualCodeLength}`,
      `canvas=${view.canvasWidth}x${view.canvasHeight}`,
      `qr=${view.qrRender}`,
    );
    unawaited(() => this.#client.diagnostic(k_render_scope, items.join(" ")));
  }
}
