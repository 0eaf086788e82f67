import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  lineMetrics,
  moveDuration,
  offsetFromTransform,
  styleNumber,
  type LineMeasures,
} from "../../src/overlay/scroll_math.ts";
import {
  SubtitleAutoScroller,
  type ScrollerDependencies,
} from "../../src/overlay/subtitle_auto_scroller.ts";

// The default panel: 24 px text, two visible lines, 118 px high with a 1 px border.
const defaultPanel: LineMeasures = {
  lineHeight: "32.16px",
  configuredHeight: "64.32px",
  wrapMaxHeight: "64.32px",
  paddingTop: "14px",
  paddingBottom: "16px",
  viewportClientHeight: 116,
  textScrollHeight: 96,
};

describe("the scroller's arithmetic", () => {
  test("the worked example: 96 px of text in the default panel", () => {
    assert.deepStrictEqual(lineMetrics(defaultPanel), {
      lineHeight: 32.16,
      visibleHeight: 64.32,
      maxOffset: 32,
    });
    assert.equal(moveDuration(0, 32), 727);
  });

  const metrics = [
    { name: "text that fits has nothing to move", change: { textScrollHeight: 64 }, visible: 64.32, max: 0 },
    { name: "a low panel limits the visible height to its inner height", change: { viewportClientHeight: 80 }, visible: 50, max: 46 },
    { name: "but never below one line", change: { viewportClientHeight: 20 }, visible: 32.16, max: 64 },
    { name: "without a panel the wrap's limit counts", change: { configuredHeight: null, wrapMaxHeight: "40px" }, visible: 40, max: 56 },
    { name: "an unset property falls back to the wrap too", change: { configuredHeight: "" }, visible: 64.32, max: 32 },
    { name: "with no limit at all, two lines", change: { configuredHeight: null, wrapMaxHeight: "none", lineHeight: "20px" }, visible: 40, max: 56 },
    { name: "a line height that is no number is 32 px", change: { lineHeight: "normal", configuredHeight: null, wrapMaxHeight: "none" }, visible: 64, max: 32 },
    { name: "padding that is no number is 0", change: { paddingTop: "auto", viewportClientHeight: 50 }, visible: 34, max: 62 },
  ];
  for (const c of metrics) {
    test(c.name, () => {
      const m = lineMetrics({ ...defaultPanel, ...c.change });
      assert.equal(Math.round(m.visibleHeight * 100) / 100, c.visible);
      assert.equal(m.maxOffset, c.max);
    });
  }

  const durations = [[0, 0, 0], [0, 10, 260], [0, 32, 727], [32, 0, 727], [20, 76, 1273], [5, 5.5, 260], [0, 44, 1000]];
  for (const [from, to, ms] of durations) {
    test(`a move from ${from} to ${to} px takes ${ms} ms`, () => assert.equal(moveDuration(from!, to!), ms));
  }

  const numbers: Array<[string | null, number]> = [
    ["32.16px", 32.16], ["  12px", 12], ["-3.5em", -3.5], ["none", 7], ["", 7], [null, 7], ["Infinitypx", 7],
  ];
  for (const [text, expected] of numbers) {
    test(`the style value ${JSON.stringify(text)} reads as ${expected}`, () => assert.equal(styleNumber(text, 7), expected));
  }

  const transforms: Array<[string, number]> = [
    ["matrix(1, 0, 0, 1, 0, -12.5)", 12.5],
    ["matrix(1, 0, 0, 1, 0, 4)", 0],
    ["matrix3d(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -20, 0, 1)", 20],
    ["translateY(-9px)", 9],
    ["none", 3],
    ["matrix(1, 0, 0, 1, 0, x)", 3],
  ];
  for (const [transform, expected] of transforms) {
    test(`the computed transform ${transform} is offset ${expected}`, () => {
      assert.equal(offsetFromTransform(transform, 3), expected);
    });
  }
});

// Page elements and services, as far as the scroller touches them.
class FakeText {
  style = { transitionDuration: "", transform: "" };
  scrollHeight = 0;
  computedTransform = "none";
}
class FakeWrap {
  style = { maxHeight: "" };
}
class FakeLine {
  readonly text = new FakeText();
  readonly wrap = new FakeWrap();
  constructor(readonly id: string, height: number) {
    this.text.scrollHeight = height;
  }
  getAttribute(name: string): string | null {
    return name === "data-subtitle-id" ? this.id : null;
  }
  querySelector(selector: string): unknown {
    return selector === ".translated" ? this.text : selector === ".translated-wrap" ? this.wrap : null;
  }
}

function makeScroller() {
  const lines: FakeLine[] = [];
  const panel = { name: "panel" };
  const content = {
    get children() {
      return lines;
    },
    querySelectorAll: () => lines.map((l) => l.text),
  };
  const viewport = { clientHeight: 116, closest: (s: string) => (s === "#subtitle-history" ? panel : null) };
  const frames = new Map<number, () => void>();
  const timers = new Map<number, { at: number; run: () => void }>();
  let handles = 0;
  let now = 0;
  let observed = 0;
  let disconnected = false;
  const deps: ScrollerDependencies = {
    requestFrame: (callback) => (frames.set(++handles, callback), handles),
    cancelFrame: (handle) => void frames.delete(handle),
    setTimer: (callback, delay) => (timers.set(++handles, { at: now + delay, run: callback }), handles),
    clearTimer: (handle) => void timers.delete(handle),
    observeResize: () => ({ observe: () => void (observed += 1), disconnect: () => void (disconnected = true) }),
    computedStyle: (element) => {
      if (element === (panel as unknown)) return { getPropertyValue: () => "64.32px" } as unknown as CSSStyleDeclaration;
      if (element === (content as unknown)) return { paddingTop: "14px", paddingBottom: "16px" } as CSSStyleDeclaration;
      if (element instanceof FakeText) return { lineHeight: "32.16px", transform: element.computedTransform } as CSSStyleDeclaration;
      return { maxHeight: "none" } as CSSStyleDeclaration;
    },
  };
  const scroller = new SubtitleAutoScroller(
    content as unknown as HTMLElement,
    viewport as unknown as HTMLElement,
    deps,
  );
  return {
    scroller,
    lines,
    observed: () => observed,
    disconnected: () => disconnected,
    pendingFrames: () => frames.size,
    pendingTimers: () => timers.size,
    runFrames() {
      for (const [handle, callback] of [...frames]) {
        frames.delete(handle);
        callback();
      }
    },
    advance(ms: number) {
      now += ms;
      for (const [handle, timer] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
        if (timer.at > now) continue;
        timers.delete(handle);
        timer.run();
      }
    },
  };
}

const placed = (line: FakeLine) => [line.text.style.transform, line.text.style.transitionDuration];

describe("the auto-scroller over the newest line", () => {
  test("holds an overflowing line for 300 ms, then follows it as it grows and shrinks", () => {
    const s = makeScroller();
    assert.equal(s.observed(), 2);
    const a = new FakeLine("a", 96);
    s.lines.push(a);
    s.scroller.schedule();
    s.scroller.schedule();
    s.scroller.schedule();
    assert.equal(s.pendingFrames(), 1);
    s.runFrames();
    assert.equal(a.wrap.style.maxHeight, "64.32px");
    assert.deepStrictEqual(placed(a), ["translateY(0px)", "0ms"]);
    assert.equal(s.pendingTimers(), 1);

    // Passes during the hold do not restart it.
    s.advance(200);
    s.scroller.schedule();
    s.runFrames();
    s.advance(99);
    assert.deepStrictEqual(placed(a), ["translateY(0px)", "0ms"]);
    s.advance(1);
    assert.deepStrictEqual(placed(a), ["translateY(-32px)", "727ms"]);

    // Growth while following is followed at once, timed from where the text is.
    a.text.scrollHeight = 140;
    a.text.computedTransform = "matrix(1, 0, 0, 1, 0, -20)";
    s.scroller.schedule();
    s.runFrames();
    assert.deepStrictEqual(placed(a), ["translateY(-76px)", "1273ms"]);
    assert.equal(s.pendingTimers(), 0);

    // Shrinking until it fits jumps back at once; growing again holds first.
    a.text.scrollHeight = 60;
    s.scroller.schedule();
    s.runFrames();
    assert.deepStrictEqual(placed(a), ["translateY(0px)", "0ms"]);
    assert.equal(s.pendingTimers(), 0);
    a.text.scrollHeight = 96;
    a.text.computedTransform = "none";
    s.scroller.schedule();
    s.runFrames();
    assert.deepStrictEqual(placed(a), ["translateY(0px)", "0ms"]);
    assert.equal(s.pendingTimers(), 1);
    s.advance(300);
    assert.deepStrictEqual(placed(a), ["translateY(-32px)", "727ms"]);
  });

  test("a new newest line that fits stays at 0 with no timer; the older keeps its offset", () => {
    const s = makeScroller();
    const a = new FakeLine("a", 96);
    s.lines.push(a);
    s.scroller.schedule();
    s.runFrames();
    s.advance(300);
    const b = new FakeLine("b", 30);
    s.lines.push(b);
    s.scroller.schedule();
    s.runFrames();
    assert.deepStrictEqual(placed(b), ["translateY(0px)", "0ms"]);
    assert.deepStrictEqual(placed(a), ["translateY(-32px)", "727ms"]);
    assert.equal(s.pendingTimers(), 0);
  });

  test("a hold that ends on a different newest line schedules a pass for it", () => {
    const s = makeScroller();
    const a = new FakeLine("a", 96);
    s.lines.push(a);
    s.scroller.schedule();
    s.runFrames();
    const b = new FakeLine("b", 200);
    s.lines.push(b);
    s.advance(300);
    assert.deepStrictEqual(placed(a), ["translateY(0px)", "0ms"]);
    assert.equal(s.pendingFrames(), 1);
    s.runFrames();
    assert.deepStrictEqual(placed(b), ["translateY(0px)", "0ms"]);
    s.advance(300);
    assert.deepStrictEqual(placed(b), ["translateY(-136px)", "3091ms"]);
  });

  test("no line is idle; destroy resets every text and stops scheduling", () => {
    const s = makeScroller();
    const a = new FakeLine("a", 96);
    s.lines.push(a);
    s.scroller.schedule();
    s.runFrames();
    s.lines.splice(0);
    s.scroller.schedule();
    s.runFrames();
    assert.equal(s.pendingTimers(), 0);

    s.lines.push(a);
    s.scroller.schedule();
    s.runFrames();
    s.advance(300);
    assert.deepStrictEqual(placed(a), ["translateY(-32px)", "727ms"]);
    s.scroller.schedule();
    s.scroller.destroy();
    assert.deepStrictEqual(placed(a), ["translateY(0px)", "0ms"]);
    assert.equal(s.disconnected(), true);
    assert.equal(s.pendingFrames(), 0);
    s.scroller.schedule();
    assert.equal(s.pendingFrames(), 0);
  });
});
