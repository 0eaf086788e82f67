import assert from "node:assert/strict";
import { test } from "node:test";
import { markWindowKind, windowKindForLabel } from "../../src/bootstrap/window_kind.ts";

const cases: Array<[label: string, kind: string]> = [
  ["audio", "audio"],
  ["controls", "controls"],
  ["overlay", "overlay"],
  ["", "overlay"],
  ["Audio", "overlay"],
  ["controls ", "overlay"],
  ["settings", "overlay"],
];

for (const [label, kind] of cases) {
  test(`the label "${label}" shows the ${kind} page and marks the root with it`, () => {
    assert.equal(windowKindForLabel(label), kind);
    const written = new Map<string, string>();
    const root = { setAttribute: (name: string, value: string) => written.set(name, value) };
    assert.equal(markWindowKind(label, root as unknown as Element), kind);
    assert.deepStrictEqual([...written], [["data-window-kind", kind]]);
  });
}
