import type { SubtitlePreferences } from "../../bootstrap/payload_types.ts";
import { languageOptions } from "./languages.ts";
import type { SessionSettings, SettingsChange } from "./settings_normalize.ts";

// The form of the settings dialog: it writes saved values into its controls and reads the edited
// values back. The two language lists are looked up once; the other controls on every write and
// read, so that a missing one fails the action that needed it.

const k_tts = "#settings-tts-enabled";
const k_layout = "#settings-subtitle-layout";
const k_size = "#settings-subtitle-size";
const k_lines = "#settings-subtitle-lines";

function missing(selector: string): Error {
  return new Error(`Missing settings control: ${selector}`);
}

function requireSelect(scope: ParentNode, selector: string): HTMLSelectElement {
  const found = scope.querySelector(selector);
  if (!(found instanceof HTMLSelectElement)) throw missing(selector);
  return found;
}

function requireCheckBox(scope: ParentNode, selector: string): HTMLInputElement {
  const found = scope.querySelector(selector);
  if (!(found instanceof HTMLInputElement)) throw missing(selector);
  return found;
}

function fillLanguages(list: HTMLSelectElement, selected: string): void {
  for (const language of languageOptions) {
    const option = document.createElement("option");
    option.value = language.code;
    option.textContent = language.name;
    list.append(option);
  }
  list.value = selected;
}

export class SettingsView {
  readonly root: HTMLElement;
  readonly langA: HTMLSelectElement;
  readonly langB: HTMLSelectElement;

  constructor(root: HTMLElement) {
    this.root = root;
    this.langA = requireSelect(root, "#settings-lang-a");
    this.langB = requireSelect(root, "#settings-lang-b");
    fillLanguages(this.langA, "en");
    fillLanguages(this.langB, "ko");
  }

  show(): void {
    this.root.classList.add("visible");
  }

  hide(): void {
    this.root.classList.remove("visible");
  }

  #errorLine(): Element | null {
    return this.root.querySelector("#settings-error");
  }

  clearError(): void {
    const line = this.#errorLine();
    if (line) line.textContent = "";
  }

  renderError(text: string): void {
    const line = this.#errorLine();
    if (line) line.textContent = text;
  }

  setBusy(busy: boolean): void {
    const controls = this.root.querySelectorAll<HTMLElement>(
      "#btn-settings-save, #btn-settings-cancel, #btn-reset-subtitle-panel, .mode-btn, .settings-app-option",
    );
    for (const control of controls) {
      if (control instanceof HTMLButtonElement || control instanceof HTMLInputElement) control.disabled = busy;
    }
    this.root.setAttribute("aria-busy", busy ? "true" : "false");
  }

  write(session: SessionSettings, subtitle: SubtitlePreferences): void {
    const tts = requireCheckBox(this.root, k_tts);
    const layout = requireSelect(this.root, k_layout);
    const size = requireSelect(this.root, k_size);
    const lines = requireSelect(this.root, k_lines);
    this.langA.value = session.langA;
    this.langB.value = session.langB;
    tts.checked = session.ttsEnabled;
    layout.value = subtitle.layout;
    size.value = String(subtitle.fontSize);
    lines.value = String(subtitle.visibleLines);
    for (const button of this.root.querySelectorAll<HTMLElement>(".delay-opt")) {
      button.classList.toggle("active", Number(button.dataset["delay"]) === session.maxEndpointDelayMs);
    }
  }

  read(delayMs: number): SettingsChange {
    const tts = requireCheckBox(this.root, k_tts);
    const layout = requireSelect(this.root, k_layout);
    const size = requireSelect(this.root, k_size);
    const lines = requireSelect(this.root, k_lines);
    return {
      session: {
        langA: this.langA.value,
        langB: this.langB.value,
        maxEndpointDelayMs: delayMs,
        ttsEnabled: tts.checked,
      },
      subtitle: {
        layout: layout.value === "original-translation" ? "original-translation" : "translation",
        fontSize: Number(size.value),
        visibleLines: Number(lines.value),
        reset: false,
      },
    };
  }
}
