// The subtitle panel's state and the clamp that keeps it within the window. Pure: no page
// facilities, so that every size, font and line rule can be shown in Node.

export type SubtitleLayout = "translation" | "original-translation";

export interface SubtitlePanelState {
  fontSize: number;
  visibleLines: number;
  width: number;
  height: number;
  x: number;
  y: number;
  layout: SubtitleLayout;
}

// What the clamp starts from: any field may be missing, null, or (from storage written by an
// older or foreign page) of the wrong type.
export type PanelRecord = { readonly [K in keyof SubtitlePanelState]?: unknown };

export interface WindowSize {
  width: number;
  height: number;
}

export const k_panel_storage_key = "quillora.subtitlePanel.v1";
export const k_font_sizes: readonly number[] = [20, 24, 28, 32];
export const k_line_height_factor = 1.34;

const k_default_font_size = 24;
const k_default_visible_lines = 2;
const k_min_visible_lines = 1;
const k_max_visible_lines = 4;
const k_min_height_padding = 30;
const k_lowest_min_height = 82;
const k_max_height_share = 0.45;
const k_min_width = 320;
const k_default_width = 920;
const k_default_height = 118;
const k_edge_margin = 12;
const k_bottom_margin = 48;
const k_default_bottom_distance = 120;

// A field that is not a finite number counts as absent. Without this a text or a boolean in the
// stored record would turn into NaN geometry, an invisible panel that no reset reaches.
function numberOrAbsent(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

// The nearest allowed size; on a tie the smaller, since the list is ascending and only a strictly
// closer size replaces the one found.
function nearestFontSize(value: number): number {
  let best = k_font_sizes[0]!;
  for (const size of k_font_sizes) {
    if (Math.abs(size - value) < Math.abs(best - value)) best = size;
  }
  return best;
}

// The clip height of one subtitle line's translation: the visible lines at the line height.
export function visibleHeightOf(fontSize: number, visibleLines: number): number {
  return fontSize * k_line_height_factor * visibleLines;
}

export function minimumPanelHeight(fontSize: number, visibleLines: number): number {
  return Math.max(
    k_lowest_min_height,
    Math.ceil(visibleHeightOf(fontSize, visibleLines) + k_min_height_padding),
  );
}

export type PanelStyle = Pick<SubtitlePanelState, "fontSize" | "visibleLines" | "layout">;

// The part of the clamp that no window size enters: what the text looks like.
export function clampPanelStyle(record: PanelRecord): PanelStyle {
  const fontSize = nearestFontSize(numberOrAbsent(record.fontSize) ?? k_default_font_size);
  const lines = Math.round(numberOrAbsent(record.visibleLines) ?? k_default_visible_lines);
  const visibleLines = Math.min(k_max_visible_lines, Math.max(k_min_visible_lines, lines));
  const layout: SubtitleLayout =
    record.layout === "original-translation" ? "original-translation" : "translation";
  return { fontSize, visibleLines, layout };
}

export function clampPanelState(record: PanelRecord, size: WindowSize): SubtitlePanelState {
  const W = size.width;
  const H = size.height;
  const { fontSize, visibleLines, layout } = clampPanelStyle(record);
  const minHeight = minimumPanelHeight(fontSize, visibleLines);
  const widest = Math.max(k_min_width, W - 2 * k_edge_margin);
  const highest = Math.max(minHeight, Math.floor(k_max_height_share * H));
  const width = Math.min(widest, Math.max(k_min_width, numberOrAbsent(record.width) ?? k_default_width));
  const height = Math.min(
    highest,
    Math.max(minHeight, numberOrAbsent(record.height) ?? k_default_height),
  );
  const rightmost = Math.max(k_edge_margin, W - width - k_edge_margin);
  const lowest = Math.max(k_edge_margin, H - height - k_bottom_margin);
  const x = Math.min(rightmost, Math.max(k_edge_margin, numberOrAbsent(record.x) ?? (W - width) / 2));
  const y = Math.min(
    lowest,
    Math.max(k_edge_margin, numberOrAbsent(record.y) ?? H - height - k_default_bottom_distance),
  );
  return { fontSize, visibleLines, width, height, x, y, layout };
}

// The stored text as a record for the clamp. Nothing stored, an empty text, text that is not
// JSON and JSON null all give the empty record; a value that is not an object has none of the
// fields and gives it too.
export function parseStoredPanel(text: string | null): PanelRecord {
  if (text === null || text === "") return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return {};
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return {};
  return value as PanelRecord;
}

// The stored form: the seven keys in the state's order, numbers in their shortest form.
export function serializePanelState(state: SubtitlePanelState): string {
  return JSON.stringify({
    fontSize: state.fontSize,
    visibleLines: state.visibleLines,
    width: state.width,
    height: state.height,
    x: state.x,
    y: state.y,
    layout: state.layout,
  });
}
