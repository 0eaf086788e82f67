import { EventNames } from "./event_names.ts";
import {
  shellPageInterface,
  shellTransport,
  type EventRecord,
  type IpcTransport,
  type PlaybackChannel,
  type Unlisten,
} from "./ipc_transport.ts";
import { parseEntitlements, parseSessionSnapshot, parseUsageSnapshot } from "./payload_checks.ts";
import type {
  AccountEntitlement,
  AppError,
  CaptureStatus,
  DeviceAuthState,
  EntitlementSource,
  OverlayState,
  PlatformCapabilities,
  SessionSettingsInput,
  SessionSnapshot,
  SttConnectionState,
  SubtitlePreferences,
  SubtitleUpdate,
  TtsStatus,
  UsageSnapshot,
} from "./payload_types.ts";

export interface IpcClientOptions {
  // Where an event payload that fails its check goes. By default the web view's own handling of
  // uncaught errors, without unwinding through the shell's event dispatch, so that one bad
  // delivery cannot disturb the subscription or the other handlers of that event.
  reportError?: (error: unknown) => void;
}

function reportToWebView(error: unknown): void {
  if (typeof globalThis.reportError === "function") {
    globalThis.reportError(error);
    return;
  }
  setTimeout(() => {
    throw error;
  });
}

// The one way page code reaches the back end. It holds nothing but its transport: no retries, no
// reporting; a refused or failed command rejects with the transport's error value unchanged, and
// a reply that fails its check rejects with the check's error. Every member is offered on every
// page; which window may call what is the shell's decision.
export class IpcClient {
  readonly #transport: IpcTransport;
  readonly #readLabel: () => string;
  readonly #reportError: (error: unknown) => void;

  constructor(transport: IpcTransport, readLabel: () => string, options: IpcClientOptions = {}) {
    this.#transport = transport;
    this.#readLabel = readLabel;
    this.#reportError = options.reportError ?? reportToWebView;
  }

  currentWindowLabel(): string {
    return this.#readLabel();
  }

  // Async so that a transport that throws at once still yields a rejected result.
  async #invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return this.#transport.invoke(command, args);
  }

  async #invokeForNull(command: string, args: Record<string, unknown> = {}): Promise<null> {
    await this.#invoke(command, args);
    return null;
  }

  async #listen<T>(
    eventName: string,
    parse: (payload: unknown) => T,
    handler: (payload: T) => void,
  ): Promise<Unlisten> {
    return this.#transport.listen(eventName, (record: EventRecord) => {
      let payload: T;
      try {
        payload = parse(record.payload);
      } catch (error: unknown) {
        this.#reportError(error);
        return;
      }
      handler(payload);
    });
  }

  diagnostic(scope: string, message: string): Promise<null> {
    return this.#invokeForNull("diagnostic_log", { scope, message });
  }

  async startSession(
    settings: SessionSettingsInput,
    source: EntitlementSource,
  ): Promise<SessionSnapshot> {
    return parseSessionSnapshot(await this.#invoke("start_session", { settings, source }));
  }

  async stopSession(): Promise<SessionSnapshot> {
    return parseSessionSnapshot(await this.#invoke("stop_session"));
  }

  async getSessionState(): Promise<SessionSnapshot> {
    return parseSessionSnapshot(await this.#invoke("get_session_state"));
  }

  async getPlatformCapabilities(): Promise<PlatformCapabilities> {
    return (await this.#invoke("get_platform_capabilities")) as PlatformCapabilities;
  }

  async getOverlayState(): Promise<OverlayState> {
    return (await this.#invoke("get_overlay_state")) as OverlayState;
  }

  setControlsMode(expanded: boolean): Promise<null> {
    return this.#invokeForNull("set_controls_mode", { expanded });
  }

  applySubtitlePreferences(preferences: SubtitlePreferences): Promise<null> {
    return this.#invokeForNull("apply_subtitle_preferences", { preferences });
  }

  // No filter means all system audio, which the back end reads from an explicit null.
  async startSystemAudio(filter?: string | null): Promise<CaptureStatus> {
    return (await this.#invoke("start_system_audio", { filter: filter ?? null })) as CaptureStatus;
  }

  async stopSystemAudio(): Promise<CaptureStatus> {
    return (await this.#invoke("stop_system_audio")) as CaptureStatus;
  }

  async getAuthState(): Promise<DeviceAuthState> {
    return (await this.#invoke("get_auth_state")) as DeviceAuthState;
  }

  async beginAuthLogin(): Promise<DeviceAuthState> {
    return (await this.#invoke("begin_auth_login")) as DeviceAuthState;
  }

  async cancelAuthLogin(): Promise<DeviceAuthState> {
    return (await this.#invoke("cancel_auth_login")) as DeviceAuthState;
  }

  async logoutDevice(): Promise<DeviceAuthState> {
    return (await this.#invoke("logout_device")) as DeviceAuthState;
  }

  async getUsageState(): Promise<UsageSnapshot> {
    return parseUsageSnapshot(await this.#invoke("get_usage_state"));
  }

  async getEntitlements(): Promise<AccountEntitlement[]> {
    return parseEntitlements(await this.#invoke("get_entitlements"));
  }

  registerAudioPlayer(channel: PlaybackChannel): Promise<null> {
    return this.#invokeForNull("register_audio_player", { channel });
  }

  audioPlaybackCompleted(id: string, error: string | null): Promise<null> {
    return this.#invokeForNull("audio_playback_completed", { id, error });
  }

  createPlaybackChannel(handler: (message: unknown) => void): PlaybackChannel {
    const channel = this.#transport.channelFactory();
    channel.onmessage = handler;
    return channel;
  }

  onSessionState(handler: (snapshot: SessionSnapshot) => void): Promise<Unlisten> {
    return this.#listen(EventNames.sessionState, parseSessionSnapshot, handler);
  }

  onSttConnection(handler: (state: SttConnectionState) => void): Promise<Unlisten> {
    return this.#listen(EventNames.sttConnection, asReceived<SttConnectionState>, handler);
  }

  onTtsState(handler: (status: TtsStatus) => void): Promise<Unlisten> {
    return this.#listen(EventNames.ttsState, asReceived<TtsStatus>, handler);
  }

  onSubtitle(handler: (update: SubtitleUpdate) => void): Promise<Unlisten> {
    return this.#listen(EventNames.subtitleUpdate, asReceived<SubtitleUpdate>, handler);
  }

  onOverlayState(handler: (state: OverlayState) => void): Promise<Unlisten> {
    return this.#listen(EventNames.overlayState, asReceived<OverlayState>, handler);
  }

  onSubtitlePreferences(handler: (preferences: SubtitlePreferences) => void): Promise<Unlisten> {
    return this.#listen(EventNames.subtitlePreferences, asReceived<SubtitlePreferences>, handler);
  }

  onControlsSettings(handler: (expanded: boolean) => void): Promise<Unlisten> {
    return this.#listen(EventNames.controlsSettings, asReceived<boolean>, handler);
  }

  onError(handler: (error: AppError) => void): Promise<Unlisten> {
    return this.#listen(EventNames.appError, asReceived<AppError>, handler);
  }

  onAuthState(handler: (state: DeviceAuthState) => void): Promise<Unlisten> {
    return this.#listen(EventNames.authState, asReceived<DeviceAuthState>, handler);
  }

  onUsageState(handler: (snapshot: UsageSnapshot) => void): Promise<Unlisten> {
    return this.#listen(EventNames.usageState, parseUsageSnapshot, handler);
  }

  onUsageExhausted(handler: (snapshot: UsageSnapshot) => void): Promise<Unlisten> {
    return this.#listen(EventNames.usageExhausted, parseUsageSnapshot, handler);
  }
}

// The payloads that are passed on unchecked, typed as the back end promises to send them.
function asReceived<T>(payload: unknown): T {
  return payload as T;
}

// The client of this page load, over the object the shell defined in it.
export function createIpcClient(options: IpcClientOptions = {}): IpcClient {
  const shell = shellPageInterface();
  return new IpcClient(shellTransport(shell), () => shell.label, options);
}
