import type { IpcClient } from "../../bootstrap/ipc_client.ts";
import type { Unlisten } from "../../bootstrap/ipc_transport.ts";
import type {
  EntitlementSource,
  SessionSettingsInput,
  SessionSnapshot,
} from "../../bootstrap/payload_types.ts";
import type { UsageGate } from "../usage/usage_controller.ts";
import { isSourceInUse, sessionErrorText } from "./session_errors.ts";
import type { StatusBarView } from "./status_bar_view.ts";

const k_setting_keys = ["langA", "langB", "maxEndpointDelayMs", "ttsEnabled"] as const;

// The four session settings of a snapshot or a settings value, as a fresh object; a key that is
// absent stays absent.
function pickSettings(from: Partial<Record<(typeof k_setting_keys)[number], unknown>>): SessionSettingsInput {
  const settings: Record<string, unknown> = {};
  for (const key of k_setting_keys) {
    if (from[key] !== undefined) settings[key] = from[key];
  }
  return settings as SessionSettingsInput;
}

export function settingsOf(snapshot: SessionSnapshot): SessionSettingsInput {
  return pickSettings(snapshot);
}

// Exact comparison of the four fields; the settings dialog has normalised both already.
export function sameSettings(
  a: SessionSettingsInput | null | undefined,
  b: SessionSettingsInput | null | undefined,
): boolean {
  if (a === null || a === undefined) return false;
  return k_setting_keys.every((key) => a[key] === b?.[key]);
}

// Keeps the status bar in step with the back end's session, starts and stops sessions from the
// button, and restarts a running session when the saved settings change. Transitions (start,
// stop, settings restart) are single-flight; every step after a wait checks `destroyed` first.
export class SessionController {
  readonly #client: IpcClient;
  readonly #view: StatusBarView;
  readonly #settings: () => SessionSettingsInput;
  readonly #entitlements: UsageGate;
  #snapshot: SessionSnapshot | null = null;
  #appliedSettings: SessionSettingsInput | null = null;
  #pendingChange = false;
  #pendingSettings: SessionSettingsInput | null = null;
  #pendingSource: EntitlementSource | null = null;
  // Counts the changes parked as pending, so that a Start can tell one that came while it ran.
  #changesParked = 0;
  #transition: Promise<void> | null = null;
  #busy = false;
  #authEnabled = false;
  #destroyed = false;
  readonly #subscriptions: Unlisten[] = [];
  readonly #onClick = (): void => {
    void this.toggle();
  };
  #clickHooked = false;

  constructor(
    client: IpcClient,
    view: StatusBarView,
    settings: () => SessionSettingsInput,
    entitlements: UsageGate,
  ) {
    this.#client = client;
    this.#view = view;
    this.#settings = settings;
    this.#entitlements = entitlements;
  }

  async init(): Promise<void> {
    const snapshot = await this.#client.getSessionState();
    if (this.#destroyed) return;
    this.#appliedSettings = settingsOf(snapshot);
    this.render(snapshot);
    await this.#subscribe(() =>
      this.#client.onSessionState((s) => {
        this.render(s);
      }),
    );
    await this.#subscribe(() =>
      this.#client.onSttConnection((connection) => {
        if (this.#destroyed || this.#snapshot === null) return;
        this.render({ ...this.#snapshot, sttConnection: connection });
      }),
    );
    await this.#subscribe(() =>
      this.#client.onTtsState((status) => {
        if (!this.#destroyed) this.#view.renderTts(status);
      }),
    );
    await this.#subscribe(() =>
      this.#client.onError((error) => {
        this.renderError(sessionErrorText(error));
      }),
    );
    if (this.#destroyed) return;
    this.#view.toggle.addEventListener("click", this.#onClick);
    this.#clickHooked = true;
  }

  destroy(): void {
    if (this.#destroyed) return;
    this.#destroyed = true;
    this.#pendingChange = false;
    this.#pendingSettings = null;
    this.#pendingSource = null;
    if (this.#clickHooked) this.#view.toggle.removeEventListener("click", this.#onClick);
    this.#clickHooked = false;
    for (const end of this.#subscriptions.splice(0)) end();
  }

  setAuthEnabled(enabled: boolean): void {
    if (this.#destroyed) return;
    this.#authEnabled = enabled;
    this.renderCurrent();
    if (enabled && this.#hasPendingChange()) this.#resume();
  }

  refreshAvailability(): void {
    if (this.#destroyed) return;
    this.renderCurrent();
    if (this.#authEnabled && this.#entitlements.canStart() && this.#hasPendingChange()) this.#resume();
  }

  async applySettings(settings: SessionSettingsInput): Promise<void> {
    if (this.#destroyed) return;
    if (!this.#pendingChange && sameSettings(this.#appliedSettings, settings)) return;
    if (this.#snapshot?.phase !== "running" && !this.#pendingChange && this.#transition === null) {
      this.#appliedSettings = pickSettings(settings);
      return;
    }
    this.#pendingChange = true;
    this.#changesParked += 1;
    this.#pendingSettings = pickSettings(settings);
    this.#pendingSource ??= this.#snapshot?.source ?? this.#entitlements.selectedSource();
    await this.ensureSettingsTransition();
  }

  // Runs the Start/Stop action and shows its failure in the status line.
  async toggle(): Promise<void> {
    if (this.#destroyed || this.#busy) return;
    try {
      await this.beginTransition(() => this.#toggleBody());
    } catch (error: unknown) {
      this.renderError(sessionErrorText(error));
    }
  }

  render(snapshot: SessionSnapshot): void {
    if (this.#destroyed) return;
    this.#snapshot = snapshot;
    this.renderCurrent();
  }

  renderCurrent(): void {
    if (this.#destroyed || this.#snapshot === null) return;
    const mayStart = this.#authEnabled && this.#entitlements.canStart();
    this.#view.render(this.#snapshot, mayStart, this.#busy);
  }

  renderError(text: string): void {
    if (!this.#destroyed) this.#view.renderError(text);
  }

  async ensureSettingsTransition(): Promise<void> {
    if (!this.#hasPendingChange()) return;
    const running = this.#transition;
    if (running !== null) {
      await running;
      if (
        !this.#destroyed &&
        this.#pendingChange &&
        (this.#snapshot?.phase === "running" || (this.#authEnabled && this.#entitlements.canStart()))
      ) {
        await this.ensureSettingsTransition();
      }
      return;
    }
    await this.beginTransition(() => this.#restartBody());
  }

  // Single flight: while one transition runs, its completion is every caller's.
  beginTransition(body: () => Promise<void>): Promise<void> {
    if (this.#transition !== null) return this.#transition;
    this.#busy = true;
    this.renderCurrent();
    let run: Promise<void> | undefined = undefined;
    run = (async () => {
      try {
        await body();
      } finally {
        if (this.#transition === run) this.#transition = null;
        this.#busy = false;
        this.renderCurrent();
      }
    })();
    this.#transition = run;
    return run;
  }

  async startWithSource(settings: SessionSettingsInput, source: EntitlementSource): Promise<SessionSnapshot> {
    try {
      return await this.#client.startSession(settings, source);
    } catch (error: unknown) {
      if (isSourceInUse(error) && !this.#destroyed) this.#entitlements.blockSource(source, "conflict");
      throw error;
    }
  }

  #hasPendingChange(): boolean {
    return !this.#destroyed && this.#pendingChange && this.#pendingSettings !== null;
  }

  #resume(): void {
    this.ensureSettingsTransition().catch((error: unknown) => {
      this.renderError(sessionErrorText(error));
    });
  }

  #clearPending(): void {
    this.#pendingChange = false;
    this.#pendingSettings = null;
    this.#pendingSource = null;
  }

  async #toggleBody(): Promise<void> {
    if (this.#snapshot?.phase === "running") {
      const stopped = await this.#client.stopSession();
      if (!this.#destroyed) this.render(stopped);
      return;
    }
    if (!this.#authEnabled || !this.#entitlements.canStart()) return;
    const source = this.#entitlements.selectedSource();
    if (source === null) return;
    const settings = pickSettings(this.#settings());
    const parkedBefore = this.#changesParked;
    const started = await this.startWithSource(settings, source);
    if (this.#destroyed) return;
    this.render(started);
    this.#appliedSettings = settings;
    // The start sent what was saved at the click, which clears a change parked before it. A
    // change saved while it ran is newer than what it sent: it stays pending, and the Save that
    // parked it, waiting for this transition, restarts the session with it.
    if (this.#changesParked === parkedBefore) this.#clearPending();
  }

  // Stops the running session and starts it with the pending settings, again while a newer
  // change arrived during the start; ends with the change still pending when no start is
  // possible now.
  async #restartBody(): Promise<void> {
    while (this.#hasPendingChange()) {
      if (this.#snapshot?.phase === "running") {
        const stopped = await this.#client.stopSession();
        if (this.#destroyed) return;
        this.render(stopped);
      }
      if (!this.#authEnabled || !this.#entitlements.canStart() || this.#pendingSettings === null) return;
      if (this.#pendingSource === null) return;
      const settings = pickSettings(this.#pendingSettings);
      const started = await this.startWithSource(settings, this.#pendingSource);
      if (this.#destroyed) return;
      this.render(started);
      this.#appliedSettings = settings;
      if (sameSettings(this.#pendingSettings, settings)) this.#clearPending();
    }
  }

  async #subscribe(subscribe: () => Promise<Unlisten>): Promise<void> {
    const end = await subscribe();
    if (this.#destroyed) end();
    else this.#subscriptions.push(end);
  }
}
