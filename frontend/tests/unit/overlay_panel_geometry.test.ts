import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  clampPanelState,
  minimumPanelHeight,
  parseStoredPanel,
  serializePanelState,
  visibleHeightOf,
  type PanelRecord,
  type SubtitlePanelState,
} from "../../src/overlay/panel_geometry.ts";

const fullHd = { width: 1920, height: 1080 };
const defaultsFullHd: SubtitlePanelState = {
  fontSize: 24,
  visibleLines: 2,
  width: 920,
  height: 118,
  x: 500,
  y: 842,
  layout: "translation",
};

describe("the panel's defaults, clamped to the window", () => {
  const cases = [
    { size: fullHd, place: { width: 920, height: 118, x: 500, y: 842 } },
    { size: { width: 960, height: 540 }, place: { width: 920, height: 118, x: 20, y: 302 } },
    { size: { width: 1365, height: 1080 }, place: { width: 920, height: 118, x: 222.5, y: 842 } },
    // Too small for the panel: it keeps its least size and reaches past the right edge.
    { size: { width: 300, height: 150 }, place: { width: 320, height: 95, x: 12, y: 12 } },
  ];
  for (const c of cases) {
    test(`in a ${c.size.width} × ${c.size.height} window`, () => {
      const state = clampPanelState({}, c.size);
      const { width, height, x, y } = state;
      assert.deepStrictEqual({ width, height, x, y }, c.place);
      assert.deepStrictEqual(
        [state.fontSize, state.visibleLines, state.layout],
        [24, 2, "translation"],
      );
    });
  }
});

describe("font sizes and visible lines", () => {
  const fonts = [
    [22, 20], [26, 24], [30, 28], [0, 20], [40, 32], [20, 20], [32, 32], [23, 24], [-5, 20],
  ] as const;
  for (const [given, expected] of fonts) {
    test(`font size ${given} becomes ${expected}`, () => {
      assert.equal(clampPanelState({ fontSize: given }, fullHd).fontSize, expected);
    });
  }
  const lines = [[2.5, 3], [0, 1], [7, 4], [1.49, 1], [3.5, 4], [-1, 1]] as const;
  for (const [given, expected] of lines) {
    test(`visible lines ${given} become ${expected}`, () => {
      assert.equal(clampPanelState({ visibleLines: given }, fullHd).visibleLines, expected);
    });
  }

  // Visible height to two decimals and the least panel height, per font size and line count.
  const table: Record<number, Array<[number, number]>> = {
    20: [[26.8, 82], [53.6, 84], [80.4, 111], [107.2, 138]],
    24: [[32.16, 82], [64.32, 95], [96.48, 127], [128.64, 159]],
    28: [[37.52, 82], [75.04, 106], [112.56, 143], [150.08, 181]],
    32: [[42.88, 82], [85.76, 116], [128.64, 159], [171.52, 202]],
  };
  for (const [font, row] of Object.entries(table)) {
    row.forEach(([visible, minHeight], index) => {
      const fontSize = Number(font);
      const visibleLines = index + 1;
      test(`${fontSize} px, ${visibleLines} line(s): ${visible} px visible, ${minHeight} px least`, () => {
        assert.equal(Math.round(visibleHeightOf(fontSize, visibleLines) * 100) / 100, visible);
        assert.equal(minimumPanelHeight(fontSize, visibleLines), minHeight);
        const lowest = clampPanelState({ fontSize, visibleLines, height: 0 }, fullHd);
        assert.equal(lowest.height, minHeight);
      });
    });
  }
});

describe("drag and resize proposals", () => {
  const cases: Array<{ name: string; given: PanelRecord; expected: Partial<SubtitlePanelState> }> = [
    { name: "a drag stops 12 px from the left edge", given: { x: -300 }, expected: { x: 12 } },
    { name: "and 12 px from the top edge", given: { y: -300 }, expected: { y: 12 } },
    { name: "and 12 px from the right edge", given: { x: 5000 }, expected: { x: 1920 - 920 - 12 } },
    { name: "and 48 px from the bottom edge", given: { y: 5000 }, expected: { y: 1080 - 118 - 48 } },
    { name: "0 is a place, not an absent one", given: { x: 0, y: 0 }, expected: { x: 12, y: 12 } },
    { name: "fractions stay", given: { x: 100.25, y: 200.75 }, expected: { x: 100.25, y: 200.75 } },
    { name: "a resize stops at 320 px wide", given: { x: 500, width: 10 }, expected: { width: 320 } },
    {
      name: "and at the widest panel, which leaves 12 px on either side",
      given: { x: 500, width: 5000 },
      expected: { width: 1896, x: 12 },
    },
    { name: "and at the least height", given: { y: 842, height: 10 }, expected: { height: 95 } },
    {
      name: "and at 0.45 of the window, keeping 48 px below",
      given: { y: 842, height: 5000 },
      expected: { height: 486, y: 1080 - 486 - 48 },
    },
    {
      name: "a panel wider than the room to its right moves left",
      given: { x: 1000, width: 1000 },
      expected: { x: 1920 - 1000 - 12, width: 1000 },
    },
    {
      name: "a panel higher than the room below it moves up",
      given: { y: 900, height: 300 },
      expected: { y: 1080 - 300 - 48, height: 300 },
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      assert.deepStrictEqual(clampPanelState(c.given, fullHd), { ...defaultsFullHd, ...c.expected });
    });
  }

  test("the least height wins over 0.45 of a low window", () => {
    const state = clampPanelState({ fontSize: 32, visibleLines: 4, height: 500 }, { width: 800, height: 300 });
    assert.equal(state.height, 202);
  });

  test("larger text raises the panel, smaller text does not lower it again", () => {
    const raised = clampPanelState({ ...defaultsFullHd, fontSize: 32, visibleLines: 4 }, fullHd);
    assert.equal(raised.height, 202);
    // The higher panel keeps its 48 px to the bottom edge by moving up.
    assert.equal(raised.y, 1080 - 202 - 48);
    const back = clampPanelState({ ...raised, fontSize: 24, visibleLines: 2 }, fullHd);
    assert.equal(back.height, 202);
  });

  test("only the exact text keeps the original-and-translation layout", () => {
    assert.equal(clampPanelState({ layout: "original-translation" }, fullHd).layout, "original-translation");
    for (const layout of ["Original-Translation", "original", "", null, 1]) {
      assert.equal(clampPanelState({ layout }, fullHd).layout, "translation");
    }
  });
});

describe("stored records", () => {
  const cases: Array<{ name: string; text: string | null; expected: SubtitlePanelState }> = [
    { name: "nothing stored", text: null, expected: defaultsFullHd },
    { name: "an empty text", text: "", expected: defaultsFullHd },
    { name: "text that is not JSON", text: "{x: 1", expected: defaultsFullHd },
    { name: "JSON null", text: "null", expected: defaultsFullHd },
    { name: "an array", text: "[100, 200]", expected: defaultsFullHd },
    { name: "a number", text: "42", expected: defaultsFullHd },
    { name: "a text", text: '"x"', expected: defaultsFullHd },
    {
      name: "an object with only x and y keeps them, clamped",
      text: '{"x":40,"y":5000}',
      expected: { ...defaultsFullHd, x: 40, y: 914 },
    },
    {
      name: "fields of the wrong type count as absent",
      text: JSON.stringify({
        fontSize: "32",
        visibleLines: true,
        width: "wide",
        height: {},
        x: "100",
        y: [5],
        layout: 3,
      }),
      expected: defaultsFullHd,
    },
    {
      name: "a wrong-typed field leaves the others in place",
      text: JSON.stringify({ fontSize: 28, visibleLines: 3, width: 700, height: false, x: 300, y: "9" }),
      expected: { ...defaultsFullHd, fontSize: 28, visibleLines: 3, width: 700, height: 143, x: 300, y: 1080 - 143 - 120 },
    },
    {
      name: "null fields count as absent",
      text: JSON.stringify({ fontSize: null, width: null, x: null }),
      expected: defaultsFullHd,
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const state = clampPanelState(parseStoredPanel(c.text), fullHd);
      assert.deepStrictEqual(state, c.expected);
      for (const value of [state.fontSize, state.visibleLines, state.width, state.height, state.x, state.y]) {
        assert.ok(Number.isFinite(value));
      }
    });
  }

  test("the stored form has the seven keys in order, numbers in their shortest form", () => {
    const state = clampPanelState({ layout: "original-translation" }, { width: 1365, height: 1080 });
    assert.equal(
      serializePanelState(state),
      '{"fontSize":24,"visibleLines":2,"width":920,"height":118,"x":222.5,"y":842,"layout":"original-translation"}',
    );
    assert.deepStrictEqual(clampPanelState(parseStoredPanel(serializePanelState(state)), { width: 1365, height: 1080 }), state);
  });
});
