import type { SessionSnapshot, TtsStatus } from "../../bootstrap/payload_types.ts";
import { isNoUsageText } from "./session_errors.ts";

function requireElement(root: ParentNode, selector: string): HTMLElement {
  const element = root.querySelector<HTMLElement>(selector);
  if (element === null) throw new Error(`Missing session element: ${selector}`);
  return element;
}

// A snapshot without a connection state has no connection.
function connectionOf(snapshot: SessionSnapshot): string {
  return String(snapshot.sttConnection ?? "disconnected");
}

// The session items of the status bar: the Start/Stop button, the speech-to-text status line
// with its dot, and the text-to-speech status. Plain text only.
export class StatusBarView {
  readonly toggle: HTMLButtonElement;
  readonly status: HTMLElement;
  readonly dot: HTMLElement;
  readonly ttsStatus: HTMLElement;

  constructor(root: ParentNode) {
    const toggle = requireElement(root, "#stt-toggle");
    if (!(toggle instanceof HTMLButtonElement)) throw new Error("Missing session element: #stt-toggle");
    this.toggle = toggle;
    this.status = requireElement(root, "#stt-status-text");
    this.dot = requireElement(root, "#stt-dot");
    this.ttsStatus = requireElement(root, "#tts-status-text");
  }

  render(snapshot: SessionSnapshot, mayStart = false, busy = false): void {
    const running = snapshot.phase === "running";
    const waiting = snapshot.phase === "starting" || snapshot.phase === "stopping";
    if (running) {
      this.toggle.textContent = "Stop";
      this.toggle.disabled = busy;
    } else if (waiting) {
      this.toggle.textContent = "Please wait…";
      this.toggle.disabled = true;
    } else {
      this.toggle.textContent = "Start";
      this.toggle.disabled = busy || !mayStart;
    }
    this.toggle.classList.toggle("running", running);
    this.toggle.classList.toggle("stopped", !running);
    const connection = connectionOf(snapshot);
    this.setStatus(`STT: ${connection}`);
    this.dot.setAttribute("class", `status-dot ${connection}`);
  }

  renderError(text: string): void {
    this.setStatus(isNoUsageText(text) ? "STT: No usage" : `Error: ${text}`, text, true);
  }

  setStatus(text: string, label = text, alert = false): void {
    this.status.textContent = text;
    this.status.title = label;
    this.status.setAttribute("aria-label", label);
    this.status.setAttribute("role", alert ? "alert" : "status");
  }

  renderTts(status: TtsStatus): void {
    if (!status.enabled) {
      this.ttsStatus.textContent = "TTS: Off";
      return;
    }
    const queue = status.queueLength;
    const count = queue === undefined || queue === null || queue === 0 ? "" : ` (${queue})`;
    this.ttsStatus.textContent = `TTS: ${status.isPlaying ? "Playing" : "Ready"}${count}`;
  }
}
