// The JSON forms of what the back end sends to the pages, as the page code sees them. Only the
// session snapshot, the usage snapshot and the entitlement list are checked on arrival
// (payload_checks.ts); every other value is typed as the back end promises to send it.

export type SessionPhase = "idle" | "starting" | "running" | "stopping" | "error";
export type UsagePhase = "stopped" | "prepared" | "active" | "recovering" | "exhausted";
export type SttConnectionState =
  | "disconnected"
  | "connecting"
  | "connected"
  | "reconnecting"
  | "failed";
export type InputKind = "microphone" | "system";

export interface EntitlementSource {
  type: "account" | "wallet";
  id: string;
}

// After the check only `phase` and `source` are known to be well formed; the other members are
// passed on exactly as received.
export interface SessionSnapshot {
  phase: SessionPhase;
  source?: EntitlementSource;
  langA?: string;
  langB?: string;
  maxEndpointDelayMs?: number;
  ttsEnabled?: boolean;
  activeInputs?: InputKind[];
  sttConnection?: SttConnectionState;
  [key: string]: unknown;
}

export interface UsageSnapshot {
  phase: UsagePhase;
  leaseId?: string;
  leaseVersion?: number;
  billableSeconds: number;
  lastHeartbeatAt?: string;
  remainingSeconds?: number;
}

export interface AccountEntitlement {
  source: EntitlementSource;
  displayName: string;
  remainingSeconds: number;
  periodEnd?: string;
}

export interface SessionSettingsInput {
  langA?: string | null;
  langB?: string | null;
  maxEndpointDelayMs?: number | null;
  ttsEnabled?: boolean | null;
}

export interface AppError {
  code: string;
  source: string;
  message: string;
  recoverable: boolean;
  suggestedAction: string | null;
}

export interface OverlayState {
  clickThrough: boolean;
  statusUiVisible: boolean;
}

export interface SubtitlePreferences {
  layout: string;
  fontSize: number;
  visibleLines: number;
  reset: boolean;
}

export interface SpeechCue {
  text: string;
  lang: string;
  key: string;
}

export interface SubtitleUpdate {
  id: string;
  originalText: string;
  translatedText: string;
  sourceLang: string;
  targetLang: string;
  timestamp: number;
  isFinal: boolean;
  tts: SpeechCue | null;
}

export interface CaptureStatus {
  status: "capturing" | "idle";
}

export interface PlatformCapabilities {
  platform: string;
  systemAudioSupported: boolean;
  systemAudioLabel: string;
  applicationFilterSupported: boolean;
}

export interface TtsStatus {
  enabled: boolean;
  isPlaying: boolean;
  queueLength: number;
  routeSettings: Record<string, "mute" | "speaker" | "earphone">;
}

export type DeviceAuthState =
  | { status: "signed_out" }
  | { status: "pending"; challengeId: string; manualCode: string; qrUri: string; expiresAt: string }
  | { status: "signed_in"; deviceId: string; accountDisplay: string | null }
  | { status: "failed"; code: string; message: string };
