// Which page a window shows is decided by its label alone; every label the page does not know
// shows the overlay, so a misnamed window still gets the harmless, command-less page.

export type WindowKind = "overlay" | "controls" | "audio";

export function windowKindForLabel(label: string): WindowKind {
  if (label === "audio") return "audio";
  if (label === "controls") return "controls";
  return "overlay";
}

// The style sheet scopes its rules by this attribute of the root element.
export function markWindowKind(label: string, root: Element): WindowKind {
  const kind = windowKindForLabel(label);
  root.setAttribute("data-window-kind", kind);
  return kind;
}
