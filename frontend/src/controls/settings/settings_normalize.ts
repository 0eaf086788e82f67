import type { SessionSettingsInput, SubtitlePreferences } from "../../bootstrap/payload_types.ts";
import { clampPanelStyle, k_panel_storage_key, parseStoredPanel } from "../../overlay/panel_geometry.ts";
import { errorMessage } from "../error_message.ts";

// The saved values of the settings dialog, how a form's values become them, and how a failure of
// one of the dialog's actions reads in its error line.

// The four session settings as the dialog saves and sends them: every field present.
export type SessionSettings = { [K in keyof SessionSettingsInput]-?: NonNullable<SessionSettingsInput[K]> };

// What the dialog hands to its commit callback.
export interface SettingsChange {
  session: SessionSettings;
  subtitle: SubtitlePreferences;
}

export const defaultSessionSettings: Readonly<SessionSettings> = Object.freeze({
  langA: "en",
  langB: "ko",
  maxEndpointDelayMs: 1500,
  ttsEnabled: false,
});

export const defaultSubtitlePreferences: Readonly<SubtitlePreferences> = Object.freeze({
  layout: "translation",
  fontSize: 24,
  visibleLines: 2,
  reset: false,
});

const k_min_delay_ms = 500;
const k_max_delay_ms = 3000;
const k_font_sizes: readonly number[] = [20, 24, 28, 32];
const k_min_lines = 1;
const k_max_lines = 4;

export const k_settings_fallback_error = "The requested setting could not be applied. Please retry.";

// Values as a form or a caller may hand them in: anything may be missing or of the wrong type.
export type LooseSessionSettings = { [K in keyof SessionSettingsInput]?: unknown };
export type LooseSubtitlePreferences = { [K in keyof SubtitlePreferences]?: unknown };

function languageCode(value: unknown, fallback: string): string {
  const code = typeof value === "string" ? value.trim().toLowerCase() : "";
  return code === "" ? fallback : code;
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

export function normalizeSessionSettings(input: LooseSessionSettings): SessionSettings {
  const delay = input.maxEndpointDelayMs;
  const delayMs =
    typeof delay === "number" && Number.isFinite(delay) ? Math.round(delay) : defaultSessionSettings.maxEndpointDelayMs;
  return {
    langA: languageCode(input.langA, defaultSessionSettings.langA),
    langB: languageCode(input.langB, defaultSessionSettings.langB),
    maxEndpointDelayMs: clamp(delayMs, k_min_delay_ms, k_max_delay_ms),
    ttsEnabled: typeof input.ttsEnabled === "boolean" ? input.ttsEnabled : defaultSessionSettings.ttsEnabled,
  };
}

export function normalizeSubtitlePreferences(input: LooseSubtitlePreferences): SubtitlePreferences {
  const fontSize = input.fontSize;
  const lines = input.visibleLines;
  const usableLines = typeof lines === "number" && !Number.isNaN(lines) && lines !== 0;
  return {
    layout: input.layout === "original-translation" ? "original-translation" : "translation",
    fontSize:
      typeof fontSize === "number" && k_font_sizes.includes(fontSize) ? fontSize : defaultSubtitlePreferences.fontSize,
    // Math.round takes halves upward.
    visibleLines: clamp(usableLines ? Math.round(lines) : defaultSubtitlePreferences.visibleLines, k_min_lines, k_max_lines),
    reset: typeof input.reset === "boolean" ? input.reset : false,
  };
}

// An exception's message, or the `message` text of any other object, when it says something;
// everything else (a bare text included) reads as the dialog's own sentence.
export function settingsErrorText(error: unknown): string {
  return errorMessage(error) ?? k_settings_fallback_error;
}

export type SubtitleStorage = Pick<Storage, "getItem">;

// The look the overlay's panel shows: the record it keeps in the pages' shared local storage,
// read and clamped as the panel itself reads it at load, so that the dialog opens on what the
// overlay shows and a Save does not put the defaults over the user's choice. No storage, nothing
// stored or an unreadable record: the defaults, as the panel has them then.
export function storedSubtitlePreferences(storage: SubtitleStorage | undefined): SubtitlePreferences {
  let text: string | null = null;
  try {
    text = storage?.getItem(k_panel_storage_key) ?? null;
  } catch {
    // Unreadable storage: the defaults.
  }
  const style = clampPanelStyle(parseStoredPanel(text));
  return { layout: style.layout, fontSize: style.fontSize, visibleLines: style.visibleLines, reset: false };
}
