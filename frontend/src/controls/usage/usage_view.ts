import type { UsageSnapshot } from "../../bootstrap/payload_types.ts";
import { gaugePhase, usageTexts, type AccountEntry } from "./usage_format.ts";

const k_unavailable = "Usage unavailable";

function requireElement(root: ParentNode, selector: string): HTMLElement {
  const element = root.querySelector<HTMLElement>(selector);
  if (element === null) throw new Error(`Missing usage element: ${selector}`);
  return element;
}

// The gauge in the status bar (its phase, tooltip and accessible name) and the line of the
// settings dialog's Usage panel. Plain text only.
export class UsageView {
  readonly #gauge: HTMLElement;
  readonly #detail: HTMLElement;

  constructor(root: ParentNode) {
    this.#gauge = requireElement(root, "#usage-status");
    this.#detail = requireElement(root, "#usage-detail");
  }

  // `recoverySeconds`: what is left of the recovery window while the usage is recovering; no
  // text shows it, the gauge carries it as data-recovery-seconds.
  render(
    usage: UsageSnapshot | null,
    account: AccountEntry | null,
    loading = false,
    recoverySeconds: number | null = null,
  ): void {
    const texts = usageTexts(usage, account, loading);
    this.#setShort(texts.short);
    this.#detail.textContent = texts.long;
    this.#gauge.setAttribute("data-usage-phase", gaugePhase(usage, account, loading));
    if (recoverySeconds === null) this.#gauge.removeAttribute("data-recovery-seconds");
    else this.#gauge.setAttribute("data-recovery-seconds", String(recoverySeconds));
  }

  destroy(): void {
    this.#setShort(k_unavailable);
    this.#gauge.setAttribute("data-usage-phase", "unavailable");
    this.#gauge.removeAttribute("data-recovery-seconds");
    this.#detail.textContent = "";
  }

  #setShort(text: string): void {
    this.#gauge.setAttribute("aria-label", text);
    this.#gauge.setAttribute("title", text);
  }
}
