import { lineMetrics, moveDuration, offsetFromTransform, type LineMetrics } from "./scroll_math.ts";

// Reveals the newest line's translation when it is taller than the visible lines: it shows the
// beginning for a moment, then moves the text up at a steady speed and keeps following it while
// it grows. Only the newest line moves; older lines keep their last offset. The movement itself
// is the style sheet's transition of the transform: no script work per frame.

export const k_hold_ms = 300;

export interface ResizeWatcher {
  observe(element: Element): void;
  disconnect(): void;
}

// Everything the scroller does that concerns time and layout.
export interface ScrollerDependencies {
  requestFrame(callback: () => void): number;
  cancelFrame(handle: number): void;
  setTimer(callback: () => void, delayMs: number): number;
  clearTimer(handle: number): void;
  observeResize(callback: () => void): ResizeWatcher;
  computedStyle(element: Element): CSSStyleDeclaration;
}

export function pageScrollerDependencies(): ScrollerDependencies {
  return {
    requestFrame: (callback) => window.requestAnimationFrame(() => callback()),
    cancelFrame: (handle) => window.cancelAnimationFrame(handle),
    setTimer: (callback, delayMs) => window.setTimeout(callback, delayMs),
    clearTimer: (handle) => window.clearTimeout(handle),
    observeResize: (callback) =>
      typeof ResizeObserver === "function"
        ? new ResizeObserver(() => callback())
        : { observe: () => undefined, disconnect: () => undefined },
    computedStyle: (element) => window.getComputedStyle(element),
  };
}

interface NewestLine {
  id: string;
  wrap: HTMLElement;
  text: HTMLElement;
}

export class SubtitleAutoScroller {
  readonly #content: HTMLElement;
  readonly #viewport: HTMLElement;
  readonly #deps: ScrollerDependencies;
  readonly #observer: ResizeWatcher;
  #frame: number | null = null;
  #hold: number | null = null;
  #trackedId: string | null = null;
  #offset = 0;
  #following = false;
  #destroyed = false;

  constructor(
    content: HTMLElement,
    viewport: HTMLElement,
    dependencies: ScrollerDependencies = pageScrollerDependencies(),
  ) {
    this.#content = content;
    this.#viewport = viewport;
    this.#deps = dependencies;
    this.#observer = dependencies.observeResize(() => this.schedule());
    this.#observer.observe(content);
    this.#observer.observe(viewport);
  }

  // Any number of calls before a repaint give one pass.
  schedule(): void {
    if (this.#destroyed) return;
    if (this.#frame !== null) this.#deps.cancelFrame(this.#frame);
    this.#frame = this.#deps.requestFrame(() => {
      this.#frame = null;
      this.#pass();
    });
  }

  destroy(): void {
    this.#destroyed = true;
    if (this.#frame !== null) this.#deps.cancelFrame(this.#frame);
    this.#frame = null;
    this.#cancelHold();
    this.#observer.disconnect();
    for (const text of this.#content.querySelectorAll<HTMLElement>(".translated")) {
      this.#setOffset(text, 0, 0);
    }
    this.#trackedId = null;
    this.#following = false;
  }

  #pass(): void {
    const line = this.#newestLine();
    if (line === null) {
      this.#cancelHold();
      this.#trackedId = null;
      this.#offset = 0;
      this.#following = false;
      return;
    }
    const metrics = this.#measure(line);
    if (line.id !== this.#trackedId) {
      this.#cancelHold();
      this.#trackedId = line.id;
      this.#following = false;
      this.#setOffset(line.text, 0, 0);
    }
    this.#offset = Math.min(this.#offset, metrics.maxOffset);
    if (metrics.maxOffset <= 0) {
      this.#cancelHold();
      this.#following = false;
      this.#setOffset(line.text, 0, 0);
      return;
    }
    if (this.#following) {
      this.#moveTo(line.text, metrics.maxOffset);
      return;
    }
    this.#setOffset(line.text, this.#offset, 0);
    if (this.#hold === null) {
      this.#hold = this.#deps.setTimer(() => this.#holdEnded(), k_hold_ms);
    }
  }

  #holdEnded(): void {
    this.#hold = null;
    if (this.#destroyed) return;
    const line = this.#newestLine();
    if (line === null || line.id !== this.#trackedId) {
      this.schedule();
      return;
    }
    const metrics = this.#measure(line);
    if (metrics.maxOffset <= 0) {
      this.#following = false;
      this.#setOffset(line.text, 0, 0);
      return;
    }
    this.#following = true;
    this.#moveTo(line.text, metrics.maxOffset);
  }

  // From the last child to the first, the first that holds a wrap and a text.
  #newestLine(): NewestLine | null {
    const children = this.#content.children;
    for (let i = children.length - 1; i >= 0; i -= 1) {
      const child = children[i]!;
      const wrap = child.querySelector<HTMLElement>(".translated-wrap");
      const text = child.querySelector<HTMLElement>(".translated");
      if (wrap !== null && text !== null) {
        return { id: child.getAttribute("data-subtitle-id") ?? "", wrap, text };
      }
    }
    return null;
  }

  // Reads the layout, then limits the wrap to the height found.
  #measure(line: NewestLine): LineMetrics {
    const style = this.#deps.computedStyle;
    const panel = this.#viewport.closest("#subtitle-history");
    const content = style(this.#content);
    const metrics = lineMetrics({
      lineHeight: style(line.text).lineHeight,
      configuredHeight:
        panel === null ? null : style(panel).getPropertyValue("--subtitle-visible-height"),
      wrapMaxHeight: style(line.wrap).maxHeight,
      paddingTop: content.paddingTop,
      paddingBottom: content.paddingBottom,
      viewportClientHeight: this.#viewport.clientHeight,
      textScrollHeight: line.text.scrollHeight,
    });
    line.wrap.style.maxHeight = `${String(metrics.visibleHeight)}px`;
    return metrics;
  }

  // Timed from where the text currently is, so a move re-aimed while under way keeps its speed.
  #moveTo(text: HTMLElement, target: number): void {
    const current = offsetFromTransform(this.#deps.computedStyle(text).transform, this.#offset);
    this.#setOffset(text, target, moveDuration(current, target));
  }

  #setOffset(text: HTMLElement, offset: number, durationMs: number): void {
    this.#offset = offset;
    text.style.transitionDuration = `${String(durationMs)}ms`;
    text.style.transform = `translateY(${String(-offset)}px)`;
  }

  #cancelHold(): void {
    if (this.#hold !== null) this.#deps.clearTimer(this.#hold);
    this.#hold = null;
  }
}
