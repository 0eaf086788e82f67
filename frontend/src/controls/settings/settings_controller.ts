import type { IpcClient } from "../../bootstrap/ipc_client.ts";
import type { SubtitlePreferences } from "../../bootstrap/payload_types.ts";
import {
  defaultSessionSettings,
  defaultSubtitlePreferences,
  normalizeSessionSettings,
  normalizeSubtitlePreferences,
  settingsErrorText,
  storedSubtitlePreferences,
  type SessionSettings,
  type SettingsChange,
  type SubtitleStorage,
} from "./settings_normalize.ts";
import type { SettingsView } from "./settings_view.ts";

// The settings dialog's saved values and actions, and the input-source field inside it. The
// dialog's actions (Save, Cancel, Reset, Mic, System Audio) run one at a time; a failure of one
// ends up in the dialog's error line and changes nothing that the failing step had not changed.

export type CommitCallback = (change: SettingsChange) => Promise<void> | void;
export type CloseCallback = () => Promise<void> | void;

// The back end's refusal to stop system audio that is not running: capture the back end ended on
// its own, as a session stop does. For this page that is system audio already stopped.
const k_not_running = "system_audio_not_running";

function isNotRunning(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { code?: unknown }).code === k_not_running;
}

// Reading `localStorage` itself can throw (storage switched off); then there is none.
function pageStorage(): SubtitleStorage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

export class SettingsController {
  readonly client: IpcClient;
  readonly view: SettingsView;
  readonly root: HTMLElement;
  readonly onCommit: CommitCallback;
  readonly onClose: CloseCallback;
  selectedDelayMs: number = defaultSessionSettings.maxEndpointDelayMs;
  actionBusy = false;
  savedSession: SessionSettings = { ...defaultSessionSettings };
  // The session settings start from the defaults at every page load; the subtitle preferences
  // from what the overlay stored, which is what it shows.
  savedSubtitle: SubtitlePreferences;
  // Input source: system audio started from this page and not stopped since.
  systemAudioOn = false;
  // The system-audio source to capture; none, so all system audio is captured.
  readonly selectedSourceId: string | null = null;
  readonly #unhooks: Array<() => void> = [];

  constructor(
    client: IpcClient,
    view: SettingsView,
    root: HTMLElement,
    onCommit?: CommitCallback,
    onClose?: CloseCallback,
    storage: SubtitleStorage | undefined = pageStorage(),
  ) {
    this.client = client;
    this.view = view;
    this.root = root;
    this.onCommit = onCommit ?? (() => undefined);
    this.onClose = onClose ?? (() => undefined);
    this.savedSubtitle = storedSubtitlePreferences(storage);
  }

  #element(id: string): HTMLElement | null {
    return this.root.querySelector<HTMLElement>(`#${id}`);
  }

  #hook(element: Element | null, handler: () => void): void {
    if (element === null) return;
    element.addEventListener("click", handler);
    this.#unhooks.push(() => element.removeEventListener("click", handler));
  }

  #hookAction(id: string, action: () => Promise<void>): void {
    this.#hook(this.#element(id), () => void this.runAction(action));
  }

  // Every handler but System Audio's is in place before the capability query, so that the
  // dialog works whatever that query does.
  async init(): Promise<void> {
    for (const button of this.view.root.querySelectorAll<HTMLElement>(".delay-opt")) {
      this.#hook(button, () => this.#chooseDelay(button));
    }
    this.#hook(this.#element("btn-swap-lang"), () => this.#swapLanguages());
    this.#hookAction("btn-settings-save", () => this.commitAndClose());
    this.#hookAction("btn-settings-cancel", () => this.cancel());
    this.#hookAction("btn-reset-subtitle-panel", () => this.resetSubtitle());
    this.#hookAction("settings-btn-mic", () => this.selectMicrophone());
    const capabilities = await this.client.getPlatformCapabilities();
    const system = this.#element("settings-btn-system");
    if (system === null) return;
    const status = this.#element("settings-audio-status");
    if (status !== null) {
      const label = typeof capabilities.systemAudioLabel === "string" ? capabilities.systemAudioLabel : "";
      status.textContent = `${label} · default output`;
    }
    this.#hookAction("settings-btn-system", () => this.toggleSystemAudio());
  }

  destroy(): void {
    for (const unhook of this.#unhooks.splice(0)) unhook();
  }

  settings(): SessionSettings {
    return { ...this.savedSession };
  }

  #writeSaved(): void {
    this.selectedDelayMs = this.savedSession.maxEndpointDelayMs;
    this.view.write(this.savedSession, this.savedSubtitle);
    this.view.clearError();
  }

  open(): void {
    this.#writeSaved();
    this.view.show();
  }

  dismissFromNative(): void {
    this.#writeSaved();
    this.view.hide();
  }

  async runAction(action: () => Promise<void>): Promise<void> {
    if (this.actionBusy) return;
    this.actionBusy = true;
    this.view.clearError();
    this.view.setBusy(true);
    try {
      await action();
    } catch (error: unknown) {
      this.view.renderError(settingsErrorText(error));
    } finally {
      this.actionBusy = false;
      this.view.setBusy(false);
    }
  }

  async commitAndClose(): Promise<void> {
    const form = this.view.read(this.selectedDelayMs);
    const change: SettingsChange = {
      session: normalizeSessionSettings(form.session),
      subtitle: normalizeSubtitlePreferences(form.subtitle),
    };
    await this.onCommit(change);
    this.savedSession = { ...change.session };
    this.savedSubtitle = { ...change.subtitle };
    await this.onClose();
    this.view.hide();
  }

  async cancel(): Promise<void> {
    await this.onClose();
    this.dismissFromNative();
  }

  async resetSubtitle(): Promise<void> {
    await this.onCommit({
      session: { ...this.savedSession },
      subtitle: { ...defaultSubtitlePreferences, reset: true },
    });
    this.savedSubtitle = { ...defaultSubtitlePreferences };
    this.selectedDelayMs = this.savedSession.maxEndpointDelayMs;
    this.view.write(this.savedSession, this.savedSubtitle);
  }

  #chooseDelay(chosen: HTMLElement): void {
    const delay = chosen.dataset["delay"];
    this.selectedDelayMs = delay === undefined ? defaultSessionSettings.maxEndpointDelayMs : Number(delay);
    for (const button of this.view.root.querySelectorAll<HTMLElement>(".delay-opt")) {
      button.classList.toggle("active", button === chosen);
    }
  }

  #swapLanguages(): void {
    const first = this.view.langA.value;
    this.view.langA.value = this.view.langB.value;
    this.view.langB.value = first;
  }

  async selectMicrophone(): Promise<void> {
    if (this.systemAudioOn) await this.#stopSystemAudio();
    this.systemAudioOn = false;
    this.#renderInput();
  }

  async toggleSystemAudio(): Promise<void> {
    if (this.systemAudioOn) {
      await this.#stopSystemAudio();
      this.systemAudioOn = false;
    } else {
      await this.client.startSystemAudio(this.selectedSourceId);
      this.systemAudioOn = true;
    }
    this.#renderInput();
  }

  // Capture that is no longer running counts as stopped: the field goes back to Mic, and as
  // nothing failed the error line stays empty.
  async #stopSystemAudio(): Promise<void> {
    try {
      await this.client.stopSystemAudio();
    } catch (error: unknown) {
      if (!isNotRunning(error)) throw error;
    }
  }

  #renderInput(): void {
    const on = this.systemAudioOn;
    this.#element("settings-btn-mic")?.classList.toggle("active", !on);
    const system = this.#element("settings-btn-system");
    if (system !== null) {
      system.classList.toggle("active", on);
      system.textContent = on ? "Stop System Audio" : "System Audio";
    }
    this.#element("settings-app-list-container")?.classList.toggle("visible", on);
  }
}
