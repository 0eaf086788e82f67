import type { SubtitleUpdate } from "../bootstrap/payload_types.ts";
import { SubtitleAutoScroller } from "./subtitle_auto_scroller.ts";
import type { SubtitleStore } from "./subtitle_store.ts";

const k_id_attribute = "data-subtitle-id";

// Answers whether the text changed.
function writeText(element: Element, text: string): boolean {
  if (element.textContent === text) return false;
  element.textContent = text;
  return true;
}

// One element per kept line, updated in place by id; only a new id builds an element. Texts are
// written as plain text in both layouts; the panel's layout class decides which shows.
export class SubtitleView {
  readonly #content: HTMLElement;
  readonly #scroller: SubtitleAutoScroller;

  constructor(content: HTMLElement, viewport: HTMLElement, scroller?: SubtitleAutoScroller) {
    this.#content = content;
    this.#scroller = scroller ?? new SubtitleAutoScroller(content, viewport);
  }

  // `updates` oldest first; afterwards the line elements stand in that order, the newest last.
  // Only what differs is written, only a line out of place is moved, and a scroller pass is asked
  // for only when something changed: a render that changes nothing (an update with the same
  // texts, an expiry that removed nothing) must not have the panel, backdrop blur and all, laid out
  // or composited again for nothing. A pass over unchanged lines would find what the last one
  // found; the scroller follows size changes by itself.
  render(updates: readonly SubtitleUpdate[]): void {
    let changed = false;
    const kept = new Set(updates.map((update) => update.id));
    for (const element of [...this.#content.querySelectorAll(`[${k_id_attribute}]`)]) {
      if (!kept.has(element.getAttribute(k_id_attribute) ?? "")) {
        element.remove();
        changed = true;
      }
    }
    updates.forEach((update, index) => {
      const line = this.#lineOf(update.id) ?? this.#buildLine(update.id);
      changed = writeText(line.querySelector(".original")!, update.originalText) || changed;
      changed = writeText(line.querySelector(".translated")!, update.translatedText) || changed;
      if (line.classList.contains("final") !== update.isFinal) {
        line.classList.toggle("final", update.isFinal);
        changed = true;
      }
      const at = this.#content.children[index];
      if (at !== line) {
        this.#content.insertBefore(line, at ?? null);
        changed = true;
      }
    });
    if (changed) this.#scroller.schedule();
  }

  recalculate(): void {
    this.#scroller.schedule();
  }

  destroy(): void {
    this.#scroller.destroy();
  }

  // Compared as exact texts, without a selector that the id would have to be escaped for.
  #lineOf(id: string): HTMLElement | null {
    for (const child of this.#content.children) {
      if (child.getAttribute(k_id_attribute) === id) return child as HTMLElement;
    }
    return null;
  }

  #buildLine(id: string): HTMLElement {
    const doc = this.#content.ownerDocument;
    const line = doc.createElement("article");
    line.className = "subtitle-line";
    line.setAttribute(k_id_attribute, id);
    const original = doc.createElement("p");
    original.className = "original";
    const wrap = doc.createElement("div");
    wrap.className = "translated-wrap";
    const translated = doc.createElement("p");
    translated.className = "translated";
    wrap.append(translated);
    line.append(original, wrap);
    return line;
  }
}

// The one-shot timer the controller expires lines with; the page's own by default.
export interface ExpiryTimers {
  setTimer(callback: () => void, delayMs: number): number;
  clearTimer(handle: number): void;
}

const k_page_timers: ExpiryTimers = {
  setTimer: (callback, delayMs) => window.setTimeout(callback, delayMs),
  clearTimer: (handle) => window.clearTimeout(handle),
};

// Joins the store and the view: every change of the store is rendered at once, and each line
// leaves the view at the moment it leaves the store. One timer waits for the earliest expiry of
// the kept lines and is armed only while a kept line can expire: an overlay that shows nothing,
// or only partial lines, wakes its page for nothing at all, and one that shows final lines wakes
// it only when one of them leaves.
export class SubtitleController {
  readonly store: SubtitleStore;
  readonly view: SubtitleView;
  readonly #timers: ExpiryTimers;
  #timer: number | undefined;
  #destroyed = false;

  constructor(store: SubtitleStore, view: SubtitleView, timers: ExpiryTimers = k_page_timers) {
    this.store = store;
    this.view = view;
    this.#timers = timers;
  }

  apply(update: SubtitleUpdate): void {
    this.store.apply(update);
    this.view.render(this.store.history());
    this.#armExpiry();
  }

  // Removes what has expired by now and renders the rest.
  expire(): void {
    this.store.expire();
    this.view.render(this.store.history());
    this.#armExpiry();
  }

  recalculate(): void {
    this.view.recalculate();
  }

  destroy(): void {
    this.#destroyed = true;
    this.#disarm();
    this.view.destroy();
  }

  // Re-armed after every change, for the earliest expiry that then holds. A timer that fires a
  // little before the store's clock reaches the expiry finds nothing due and arms for the rest.
  #armExpiry(): void {
    this.#disarm();
    const delay = this.store.msUntilNextExpiry();
    if (delay === undefined || this.#destroyed) return;
    this.#timer = this.#timers.setTimer(() => {
      this.#timer = undefined;
      this.expire();
    }, delay);
  }

  #disarm(): void {
    if (this.#timer === undefined) return;
    this.#timers.clearTimer(this.#timer);
    this.#timer = undefined;
  }
}
