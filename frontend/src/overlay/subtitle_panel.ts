import type { SubtitlePreferences } from "../bootstrap/payload_types.ts";
import {
  clampPanelState,
  k_panel_storage_key,
  parseStoredPanel,
  serializePanelState,
  visibleHeightOf,
  type SubtitlePanelState,
  type WindowSize,
} from "./panel_geometry.ts";

export type PanelStorage = Pick<Storage, "getItem" | "setItem">;

export interface SubtitlePanelOptions {
  storage?: PanelStorage;
  windowSize?: () => WindowSize;
  eventWindow?: Pick<Window, "addEventListener" | "removeEventListener">;
}

interface PanelGesture {
  mode: "drag" | "resize";
  pointerId: number;
  startX: number;
  startY: number;
  state: SubtitlePanelState;
}

const k_primary_button = 0;

function innerWindowSize(): WindowSize {
  return { width: window.innerWidth, height: window.innerHeight };
}

// The overlay's one box: its place, size, font size, visible lines and layout, kept within the
// window, stored so that they survive a restart, and changed by drag and resize while
// click-through is off and by the preferences the controls window sends.
export class SubtitlePanel {
  readonly #panel: HTMLElement;
  readonly #handle: HTMLElement;
  readonly #storage: PanelStorage | undefined;
  readonly #windowSize: () => WindowSize;
  readonly #eventWindow: Pick<Window, "addEventListener" | "removeEventListener">;
  #state: SubtitlePanelState;
  #gesture: PanelGesture | null = null;
  // On from construction: presses are ignored until the first overlay state arrives.
  #clickThrough = true;

  constructor(root: ParentNode, options: SubtitlePanelOptions = {}) {
    const panel = root.querySelector<HTMLElement>("#subtitle-history");
    const handle = root.querySelector<HTMLElement>("#subtitle-resize-handle");
    if (panel === null || handle === null) {
      throw new Error("Subtitle panel markup is incomplete");
    }
    this.#panel = panel;
    this.#handle = handle;
    this.#storage = options.storage ?? defaultStorage();
    this.#windowSize = options.windowSize ?? innerWindowSize;
    this.#eventWindow = options.eventWindow ?? window;
    this.#state = this.#load();
  }

  get state(): SubtitlePanelState {
    return { ...this.#state };
  }

  init(): void {
    this.#apply();
    this.#panel.addEventListener("pointerdown", this.#onPanelDown);
    this.#handle.addEventListener("pointerdown", this.#onHandleDown);
    this.#panel.addEventListener("pointermove", this.#onMove);
    this.#panel.addEventListener("pointerup", this.#onEnd);
    this.#panel.addEventListener("pointercancel", this.#onEnd);
    this.#eventWindow.addEventListener("resize", this.#onResize);
  }

  destroy(): void {
    this.#panel.removeEventListener("pointerdown", this.#onPanelDown);
    this.#handle.removeEventListener("pointerdown", this.#onHandleDown);
    this.#panel.removeEventListener("pointermove", this.#onMove);
    this.#panel.removeEventListener("pointerup", this.#onEnd);
    this.#panel.removeEventListener("pointercancel", this.#onEnd);
    this.#eventWindow.removeEventListener("resize", this.#onResize);
  }

  setClickThrough(enabled: boolean): void {
    this.#clickThrough = enabled;
    this.#panel.classList.toggle("click-through", enabled);
    const gesture = this.#gesture;
    if (!enabled || gesture === null) return;
    for (const element of [this.#panel, this.#handle]) {
      if (element.hasPointerCapture(gesture.pointerId)) {
        element.releasePointerCapture(gesture.pointerId);
      }
    }
    this.#gesture = null;
    this.#save();
  }

  applyPreferences(preferences: SubtitlePreferences): void {
    this.#state = preferences.reset
      ? clampPanelState({}, this.#windowSize())
      : clampPanelState(
          {
            ...this.#state,
            layout: preferences.layout,
            fontSize: preferences.fontSize,
            visibleLines: preferences.visibleLines,
          },
          this.#windowSize(),
        );
    this.#apply();
    this.#save();
  }

  #load(): SubtitlePanelState {
    let text: string | null = null;
    try {
      text = this.#storage?.getItem(k_panel_storage_key) ?? null;
    } catch {
      // Unreadable storage: the defaults.
    }
    return clampPanelState(parseStoredPanel(text), this.#windowSize());
  }

  // The state on screen never depends on the write: a refused write leaves the stored record
  // as it was.
  #save(): void {
    try {
      this.#storage?.setItem(k_panel_storage_key, serializePanelState(this.#state));
    } catch {
      // Storage full or refused.
    }
  }

  #apply(): void {
    const s = this.#state;
    const style = this.#panel.style;
    style.left = `${s.x}px`;
    style.top = `${s.y}px`;
    style.bottom = "auto";
    style.translate = "none";
    style.width = `${s.width}px`;
    style.height = `${s.height}px`;
    style.setProperty("--subtitle-font-size", `${s.fontSize}px`);
    style.setProperty(
      "--subtitle-visible-height",
      `${String(visibleHeightOf(s.fontSize, s.visibleLines))}px`,
    );
    this.#panel.classList.toggle("layout-translation", s.layout === "translation");
    this.#panel.classList.toggle("layout-original-translation", s.layout === "original-translation");
  }

  #startGesture(mode: PanelGesture["mode"], event: PointerEvent, capturer: HTMLElement): void {
    this.#gesture = {
      mode,
      pointerId: event.pointerId,
      startX: event.clientX,
      startY: event.clientY,
      state: { ...this.#state },
    };
    capturer.setPointerCapture(event.pointerId);
    event.preventDefault();
  }

  #refuses(event: PointerEvent): boolean {
    return this.#clickThrough || event.button !== k_primary_button;
  }

  readonly #onPanelDown = (event: PointerEvent): void => {
    if (this.#refuses(event)) return;
    this.#startGesture("drag", event, this.#panel);
  };

  readonly #onHandleDown = (event: PointerEvent): void => {
    if (this.#refuses(event)) return;
    event.stopPropagation();
    this.#startGesture("resize", event, this.#handle);
  };

  // Every move starts again from the press-time state, so a clamp at one move does not carry
  // over to the next.
  readonly #onMove = (event: PointerEvent): void => {
    const gesture = this.#gesture;
    if (gesture === null || gesture.pointerId !== event.pointerId) return;
    const dx = event.clientX - gesture.startX;
    const dy = event.clientY - gesture.startY;
    const start = gesture.state;
    const proposal =
      gesture.mode === "drag"
        ? { ...start, x: start.x + dx, y: start.y + dy }
        : { ...start, width: start.width + dx, height: start.height + dy };
    this.#state = clampPanelState(proposal, this.#windowSize());
    this.#apply();
    event.preventDefault();
  };

  readonly #onEnd = (event: PointerEvent): void => {
    const gesture = this.#gesture;
    if (gesture === null || gesture.pointerId !== event.pointerId) return;
    this.#gesture = null;
    this.#save();
  };

  readonly #onResize = (): void => {
    this.#state = clampPanelState(this.#state, this.#windowSize());
    this.#apply();
    this.#save();
  };
}

// Reading `localStorage` itself can throw (storage switched off); then the panel has none.
function defaultStorage(): PanelStorage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}
