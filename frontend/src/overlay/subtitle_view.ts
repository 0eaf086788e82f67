import type { SubtitleUpdate } from "../bootstrap/payload_types.ts";
import { SubtitleAutoScroller } from "./subtitle_auto_scroller.ts";
import type { SubtitleStore } from "./subtitle_store.ts";

const k_id_attribute = "data-subtitle-id";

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
  render(updates: readonly SubtitleUpdate[]): void {
    const kept = new Set(updates.map((update) => update.id));
    for (const element of [...this.#content.querySelectorAll(`[${k_id_attribute}]`)]) {
      if (!kept.has(element.getAttribute(k_id_attribute) ?? "")) element.remove();
    }
    for (const update of updates) {
      const line = this.#lineOf(update.id) ?? this.#buildLine(update.id);
      line.querySelector(".original")!.textContent = update.originalText;
      line.querySelector(".translated")!.textContent = update.translatedText;
      line.classList.toggle("final", update.isFinal);
      this.#content.append(line);
    }
    this.#scroller.schedule();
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

// Joins the store and the view: every change of the store is rendered at once.
export class SubtitleController {
  readonly store: SubtitleStore;
  readonly view: SubtitleView;

  constructor(store: SubtitleStore, view: SubtitleView) {
    this.store = store;
    this.view = view;
  }

  apply(update: SubtitleUpdate): void {
    this.store.apply(update);
    this.view.render(this.store.history());
  }

  // Renders also when nothing expired, so the view is refreshed once a tick.
  expire(): void {
    this.store.expire();
    this.view.render(this.store.history());
  }

  recalculate(): void {
    this.view.recalculate();
  }

  destroy(): void {
    this.view.destroy();
  }
}
