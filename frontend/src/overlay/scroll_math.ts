// The auto-scroller's arithmetic, apart from the page so that it can be shown in Node.

export const k_scroll_speed_px_per_s = 44;
export const k_shortest_move_ms = 260;
export const k_fallback_line_height_px = 32;

// The decimal number at the start of a style value ("32.16px" gives 32.16), or `fallback` when
// there is none or it is not finite.
export function styleNumber(text: string | null | undefined, fallback: number): number {
  const value = Number.parseFloat(text ?? "");
  return Number.isFinite(value) ? value : fallback;
}

// What the frame pass reads from the page for the newest line, as the page gives it.
export interface LineMeasures {
  // The translated text's computed line height.
  lineHeight: string;
  // The panel's computed `--subtitle-visible-height`; null when there is no panel element.
  configuredHeight: string | null;
  // The wrap's computed maximum height.
  wrapMaxHeight: string;
  // The content's computed top and bottom padding.
  paddingTop: string;
  paddingBottom: string;
  viewportClientHeight: number;
  textScrollHeight: number;
}

export interface LineMetrics {
  lineHeight: number;
  visibleHeight: number;
  maxOffset: number;
}

export function lineMetrics(m: LineMeasures): LineMetrics {
  const lineHeight = styleNumber(m.lineHeight, k_fallback_line_height_px);
  // The panel's setting, else the wrap's own limit, else two lines; 0 is a number like any other.
  const configured = styleNumber(
    m.configuredHeight,
    styleNumber(m.wrapMaxHeight, 2 * lineHeight),
  );
  const padding = styleNumber(m.paddingTop, 0) + styleNumber(m.paddingBottom, 0);
  const available = Math.max(lineHeight, m.viewportClientHeight - padding);
  const visibleHeight = Math.max(lineHeight, Math.min(available, configured));
  const maxOffset = Math.ceil(Math.max(0, m.textScrollHeight - visibleHeight));
  return { lineHeight, visibleHeight, maxOffset };
}

// Milliseconds for a move from `current` to `target` at the scroll speed, never shorter than
// the shortest move, and 0 for no move at all.
export function moveDuration(current: number, target: number): number {
  const distance = Math.abs(target - current);
  if (distance === 0) return 0;
  return Math.max(k_shortest_move_ms, Math.round((distance / k_scroll_speed_px_per_s) * 1000));
}

// Where a running transition has brought a text, from its computed transform; `recorded` when
// the value says nothing (none, or a form this does not read).
export function offsetFromTransform(transform: string, recorded: number): number {
  const matrix = /^\s*matrix(3d)?\(([^)]*)\)\s*$/.exec(transform);
  if (matrix) {
    const pieces = (matrix[2] ?? "").split(",").map((piece) => Number(piece.trim()));
    const translation = pieces.length === 6 ? pieces[5] : pieces[13];
    if (translation !== undefined && Number.isFinite(translation)) return Math.max(0, -translation);
    return recorded;
  }
  const translate = /^\s*translateY\(\s*([^)]*?)px\s*\)\s*$/.exec(transform);
  if (translate) {
    const value = Number(translate[1]);
    if (Number.isFinite(value)) return Math.max(0, -value);
  }
  return recorded;
}
