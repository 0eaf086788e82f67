import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import type { Page } from "playwright-core";
import { FakeBackend, Gate } from "./fake_backend.ts";
import { builtFrontEnd } from "./page_host.ts";
import {
  beforeUnloadListeners,
  mountCompleted,
  openWindow,
  waitForError,
  type OpenOptions,
  type PageWindow,
} from "./page_window.ts";
import { buildProbeSite, type ProbeSite } from "./probe_site.ts";
import { useBrowserAndHost } from "./suite_context.ts";

// The overlay page in Chromium with the pages' policy, a scripted back end behind the shell's page
// interface, and (where time matters) Playwright's clock in place of the page's own.
// Beside the built pages, overlay pages that lack one element the mount needs.
function overlayPageWithout(id: string): string {
  const markup = `<div id="click-through-indicator">Click-Through OFF</div>
      <section id="subtitle-history" class="layout-translation">
        <div id="subtitle-viewport"><div id="subtitle-content"></div></div>
        <div id="subtitle-resize-handle"></div>
      </section>`.replace(new RegExp(`<div id="${id}">(<div[^>]*></div>)?</div>`), "");
  return `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <script type="module" crossorigin src="/assets/main.js"></script>
    <link rel="stylesheet" href="/assets/main.css" />
  </head>
  <body><main id="app">${markup}</main></body>
</html>
`;
}
const k_incomplete = [
  { id: "subtitle-content", error: "Overlay markup is incomplete" },
  { id: "subtitle-viewport", error: "Overlay markup is incomplete" },
  { id: "subtitle-resize-handle", error: "Subtitle panel markup is incomplete" },
];

let site: ProbeSite | undefined;
const suite = useBrowserAndHost(async () => {
  site = await buildProbeSite(
    builtFrontEnd(),
    Object.fromEntries(k_incomplete.map((c) => [`without-${c.id}.html`, overlayPageWithout(c.id)])),
  );
  return site.dir;
});
after(async () => site?.remove());

const k_storage_key = "quillora.subtitlePanel.v1";
// Playwright's default window: 1280 × 720, where the default panel is 920 × 118 at 180, 482.
const k_default_place = { x: 180, y: 482, width: 920, height: 118 };
const k_start = new Date("2026-03-01T08:00:00Z").getTime();

interface Place {
  x: number;
  y: number;
  width: number;
  height: number;
}

function line(id: string, isFinal: boolean, translatedText = `translated ${id}`, originalText = `original ${id}`) {
  return { id, originalText, translatedText, sourceLang: "en", targetLang: "ko", timestamp: 1, isFinal, tts: null };
}

async function openOverlay(backend: FakeBackend, options: OpenOptions = {}): Promise<PageWindow> {
  const win = await openWindow(suite.browser, backend, "overlay", `${suite.origin}/index.html`, options);
  await mountCompleted(win.page);
  return win;
}

// An overlay whose first state has click-through off, so that the panel can be moved.
async function openMovable(): Promise<{ backend: FakeBackend; win: PageWindow }> {
  const backend = new FakeBackend();
  backend.reply("get_overlay_state", () => ({ clickThrough: false, statusUiVisible: true }));
  return { backend, win: await openOverlay(backend) };
}

// Installs the page clock before the page loads; once mounted, time stands still at `k_start` +
// 60 s and moves only when the test says so.
const withClock: OpenOptions = { beforeLoad: (page) => page.clock.install({ time: k_start }) };
async function stopClock(page: Page): Promise<number> {
  const at = k_start + 60_000;
  await page.clock.pauseAt(at);
  return at;
}

function place(page: Page): Promise<Place> {
  return page.$eval("#subtitle-history", (el) => {
    const style = (el as HTMLElement).style;
    return {
      x: Number.parseFloat(style.left),
      y: Number.parseFloat(style.top),
      width: Number.parseFloat(style.width),
      height: Number.parseFloat(style.height),
    };
  });
}

function stored(page: Page): Promise<unknown> {
  return page.evaluate((key) => {
    const text = localStorage.getItem(key);
    return text === null ? null : JSON.parse(text);
  }, k_storage_key);
}

function lines(page: Page) {
  return page.$$eval("#subtitle-content > *", (elements) =>
    elements.map((el) => ({
      tag: el.tagName.toLowerCase(),
      id: el.getAttribute("data-subtitle-id"),
      className: el.className,
      children: [...el.children].map((c) => `${c.tagName.toLowerCase()}.${c.className}`),
      original: el.querySelector(".original")?.textContent,
      translated: el.querySelector(".translated")?.textContent,
    })),
  );
}

function lineIds(page: Page): Promise<Array<string | null>> {
  return page.$$eval("#subtitle-content > *", (els) => els.map((el) => el.getAttribute("data-subtitle-id")));
}

function display(page: Page, selector: string): Promise<string> {
  return page.$eval(selector, (el) => getComputedStyle(el).display);
}

// Presses the primary button at (x, y), moves by (dx, dy) in a few steps and releases.
async function dragBy(page: Page, x: number, y: number, dx: number, dy: number, button: "left" | "right" = "left") {
  await page.mouse.move(x, y);
  await page.mouse.down({ button });
  await page.mouse.move(x + dx, y + dy, { steps: 4 });
  await page.mouse.up({ button });
}

async function dragPanelBy(page: Page, dx: number, dy: number, button: "left" | "right" = "left") {
  const p = await place(page);
  await dragBy(page, p.x + 40, p.y + 40, dx, dy, button);
}

// The grip sits 3 px in from the panel's bottom-right corner and is 18 px square.
async function resizeBy(page: Page, dx: number, dy: number) {
  const p = await place(page);
  await dragBy(page, p.x + p.width - 12, p.y + p.height - 12, dx, dy);
}

describe("the overlay's markup and lines", () => {
  test("the page's elements stand in order with their classes and texts", async () => {
    const win = await openOverlay(new FakeBackend());
    const outline = await win.page.$eval("#app", (root) => {
      const describe = (el: Element): unknown => ({
        tag: el.tagName.toLowerCase(),
        id: el.id,
        text: el.children.length === 0 ? el.textContent : undefined,
        attributes: Object.fromEntries(
          [...el.attributes].filter((a) => !["id", "style", "class"].includes(a.name)).map((a) => [a.name, a.value]),
        ),
        children: [...el.children].map(describe),
      });
      return describe(root);
    });
    assert.deepStrictEqual(outline, {
      tag: "main",
      id: "app",
      text: undefined,
      attributes: { "aria-label": "Quillora live translation overlay" },
      children: [
        {
          tag: "div",
          id: "click-through-indicator",
          text: "Click-Through OFF — subtitles can be moved and resized",
          attributes: {},
          children: [],
        },
        {
          tag: "section",
          id: "subtitle-history",
          text: undefined,
          attributes: { "aria-label": "Translation subtitles" },
          children: [
            { tag: "div", id: "subtitle-drag-hint", text: "Drag subtitle panel", attributes: {}, children: [] },
            {
              tag: "div",
              id: "subtitle-viewport",
              text: undefined,
              attributes: {},
              children: [
                { tag: "div", id: "subtitle-content", text: "", attributes: { "aria-live": "polite" }, children: [] },
              ],
            },
            {
              tag: "div",
              id: "subtitle-resize-handle",
              text: "",
              attributes: { title: "Resize subtitles" },
              children: [],
            },
          ],
        },
      ],
    });
    assert.equal(await win.page.title(), "Quillora Davadavo Overlay");
    // The start-up state: click-through on, the pill hidden, the panel at its default place.
    assert.equal(await win.page.getAttribute("#app", "class"), "click-through");
    assert.equal(await win.page.getAttribute("#subtitle-history", "class"), "layout-translation click-through");
    assert.equal(await display(win.page, "#click-through-indicator"), "none");
    assert.deepStrictEqual(await place(win.page), k_default_place);
    const properties = await win.page.$eval("#subtitle-history", (el) => [
      (el as HTMLElement).style.getPropertyValue("--subtitle-font-size"),
      (el as HTMLElement).style.getPropertyValue("--subtitle-visible-height"),
      (el as HTMLElement).style.bottom,
      (el as HTMLElement).style.translate,
    ]);
    assert.deepStrictEqual(properties, ["24px", `${24 * 1.34 * 2}px`, "auto", "none"]);
    // Loading does not save.
    assert.equal(await stored(win.page), null);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });

  test("lines are merged by id, in store order, updated in place", async () => {
    const backend = new FakeBackend();
    const win = await openOverlay(backend);
    await backend.emit("subtitle://update", line("a", false));
    await backend.emit("subtitle://update", line("b", true));
    assert.deepStrictEqual(await lines(win.page), [
      {
        tag: "article",
        id: "a",
        className: "subtitle-line",
        children: ["p.original", "div.translated-wrap"],
        original: "original a",
        translated: "translated a",
      },
      {
        tag: "article",
        id: "b",
        className: "subtitle-line final",
        children: ["p.original", "div.translated-wrap"],
        original: "original b",
        translated: "translated b",
      },
    ]);
    assert.equal(await win.page.$eval('[data-subtitle-id="a"] .translated-wrap', (w) => w.children[0]?.className), "translated");

    // Re-sending an older id moves that very element to the bottom with its new texts.
    await win.page.$eval('[data-subtitle-id="a"]', (el) => el.setAttribute("data-mark", "kept"));
    await backend.emit("subtitle://update", line("a", true, "second try", "again"));
    await backend.emit("subtitle://update", line("b", false, "now partial"));
    const after = await lines(win.page);
    assert.deepStrictEqual(
      after.map((l) => [l.id, l.className, l.original, l.translated]),
      [
        ["a", "subtitle-line final", "again", "second try"],
        ["b", "subtitle-line", "original b", "now partial"],
      ],
    );
    assert.equal(await win.page.getAttribute('[data-subtitle-id="a"]', "data-mark"), "kept");

    // A seventh id pushes the oldest out.
    for (const id of ["c", "d", "e", "f", "g"]) await backend.emit("subtitle://update", line(id, false));
    assert.deepStrictEqual(await lineIds(win.page), ["b", "c", "d", "e", "f", "g"]);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });

  test("text that looks like markup is shown as it is", async () => {
    const backend = new FakeBackend();
    const win = await openOverlay(backend);
    const original = '<img src="x" onerror="window.__ran = 1"><b>bold</b>';
    const translated = "<script>window.__ran = 2</script>&amp; <i>not italic</i>";
    await backend.emit("subtitle://update", line("<id>", true, translated, original));
    const seen = await win.page.$eval("#subtitle-content > article", (el) => ({
      id: el.getAttribute("data-subtitle-id"),
      original: el.querySelector(".original")!.textContent,
      translated: el.querySelector(".translated")!.textContent,
      elementsInTexts: el.querySelectorAll(".original *, .translated *").length,
      ran: (window as unknown as { __ran?: number }).__ran ?? null,
    }));
    assert.deepStrictEqual(seen, { id: "<id>", original, translated, elementsInTexts: 0, ran: null });
    assert.equal(await win.page.$$eval("#app img, #app script, #app b, #app i", (els) => els.length), 0);
    await win.page.context().close();
  });
});

describe("incomplete overlay markup", () => {
  for (const c of k_incomplete) {
    test(`without ${c.id} the mount ends with "${c.error}" before it listens`, async () => {
      const backend = new FakeBackend();
      const win = await openWindow(suite.browser, backend, "overlay", `${suite.origin}/without-${c.id}.html`);
      await waitForError(win, c.error);
      assert.equal(await win.page.$$eval(`#${c.id}`, (els) => els.length), 0);
      assert.deepStrictEqual(backend.callsOf("overlay", "plugin:event|listen"), []);
      assert.deepStrictEqual(backend.callsOf("overlay", "get_overlay_state"), []);
      assert.equal(await beforeUnloadListeners(win.page), 0);
      await win.page.context().close();
    });
  }
});

describe("time on the overlay, by the page clock", () => {
  test("a final line leaves at 15 s, a partial line never", async () => {
    const backend = new FakeBackend();
    const win = await openOverlay(backend, withClock);
    await stopClock(win.page);
    await backend.emit("subtitle://update", line("final", true));
    await backend.emit("subtitle://update", line("partial", false));
    await win.page.clock.runFor(14_999);
    assert.deepStrictEqual(await lineIds(win.page), ["final", "partial"]);
    // It leaves on time, not at a later tick.
    await win.page.clock.runFor(1);
    assert.deepStrictEqual(await lineIds(win.page), ["partial"]);
    await win.page.clock.runFor(10 * 60_000);
    assert.deepStrictEqual(await lineIds(win.page), ["partial"]);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });

  test("a tick that removes nothing leaves the lines' markup alone and asks for no frame", async () => {
    const backend = new FakeBackend();
    const win = await openOverlay(backend, withClock);
    await stopClock(win.page);
    for (const id of ["1", "2", "3"]) await backend.emit("subtitle://update", line(id, true));
    await win.page.clock.runFor(1_000);
    // The new lines' layout reaches the scroller's resize observer at the next rendering update,
    // which runs on the real clock (late on a loaded machine), and rightly asks for a frame. A
    // fresh observer's first call comes in that same update step, after the older observers'.
    await win.page.evaluate(
      () =>
        new Promise<void>((resolve) => {
          const observer = new ResizeObserver(() => {
            observer.disconnect();
            resolve();
          });
          observer.observe(document.getElementById("subtitle-content")!);
        }),
    );
    await win.page.evaluate(() => {
      const w = window as unknown as { __mutations: string[]; __frames: number };
      w.__mutations = [];
      w.__frames = 0;
      // A frame asked for composites the window again, even when nothing in it changed.
      const request = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (callback) => {
        w.__frames += 1;
        return request(callback);
      };
      new MutationObserver((records) => {
        for (const r of records) w.__mutations.push(`${r.type} ${(r.target as Element).className ?? ""}`);
      }).observe(document.getElementById("subtitle-content")!, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    await win.page.clock.runFor(5_000);
    // Records reach the observer in a microtask after each tick's work, before this evaluation.
    const seen = await win.page.evaluate(() => {
      const w = window as unknown as { __mutations: string[]; __frames: number };
      return { mutations: w.__mutations, frames: w.__frames };
    });
    assert.deepStrictEqual(seen, { mutations: [], frames: 0 });
    assert.deepStrictEqual(await lineIds(win.page), ["1", "2", "3"]);
    // A changed line is still written, and a re-sent id still moves to the newest place.
    await backend.emit("subtitle://update", line("1", true, "translated again"));
    assert.deepStrictEqual(await lineIds(win.page), ["2", "3", "1"]);
    assert.equal(await win.page.textContent('[data-subtitle-id="1"] .translated'), "translated again");
    await win.page.context().close();
  });

  test("an overflowing line shows its beginning for 300 ms, then moves up", async () => {
    const backend = new FakeBackend();
    const win = await openOverlay(backend, withClock);
    await stopClock(win.page);
    const long = Array.from({ length: 80 }, (_, i) => `word${i}`).join(" ");
    await backend.emit("subtitle://update", line("long", false, long));
    const text = '[data-subtitle-id="long"] .translated';
    const inline = () =>
      win.page.$eval(text, (el) => [(el as HTMLElement).style.transform, (el as HTMLElement).style.transitionDuration]);

    await win.page.clock.runFor(20);
    assert.deepStrictEqual(await inline(), ["translateY(0px)", "0ms"]);
    assert.equal(await win.page.$eval('[data-subtitle-id="long"] .translated-wrap', (el) => (el as HTMLElement).style.maxHeight), "64.32px");
    await win.page.clock.runFor(280);
    assert.deepStrictEqual(await inline(), ["translateY(0px)", "0ms"]);

    await win.page.clock.runFor(50);
    const scrollHeight = await win.page.$eval(text, (el) => el.scrollHeight);
    const offset = Math.ceil(scrollHeight - 64.32);
    assert.ok(offset > 0, `the text (${scrollHeight} px) must overflow`);
    const duration = Math.max(260, Math.round((offset / 44) * 1000));
    assert.deepStrictEqual(await inline(), [`translateY(-${offset}px)`, `${duration}ms`]);
    await win.page.context().close();
  });
});

describe("the overlay state", () => {
  const cases = [
    { name: "the fetched state applies when no event came during the fetch", event: null, shown: false },
    { name: "an event during the fetch wins over the fetched state", event: false, shown: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const backend = new FakeBackend();
      const held = new Gate();
      backend.reply("get_overlay_state", async () => {
        await held.opened;
        return { clickThrough: true, statusUiVisible: true };
      });
      const win = await openWindow(suite.browser, backend, "overlay", `${suite.origin}/index.html`);
      await backend.waitForCalls((calls) => calls.some((x) => x.command === "get_overlay_state"));

      // Before the first state: no class, the pill hidden, no drag.
      assert.equal(await win.page.getAttribute("#app", "class"), null);
      assert.equal(await display(win.page, "#click-through-indicator"), "none");
      await dragPanelBy(win.page, 60, -60);
      assert.deepStrictEqual(await place(win.page), k_default_place);

      if (c.event !== null) {
        await backend.emit("overlay://state", { clickThrough: c.event, statusUiVisible: true });
      }
      held.open();
      await mountCompleted(win.page);
      assert.equal(await display(win.page, "#click-through-indicator"), c.shown ? "block" : "none");
      assert.equal(await win.page.$eval("#app", (el) => el.classList.contains("click-through")), !c.shown);
      await win.page.context().close();
    });
  }

  test("events switch the pill and the root's class back and forth", async () => {
    const backend = new FakeBackend();
    const win = await openOverlay(backend);
    for (const clickThrough of [false, true, false]) {
      await backend.emit("overlay://state", { clickThrough, statusUiVisible: !clickThrough });
      assert.equal(await display(win.page, "#click-through-indicator"), clickThrough ? "none" : "block");
      assert.equal(await win.page.$eval("#app", (el) => el.classList.contains("click-through")), clickThrough);
      assert.equal(await win.page.$eval("#subtitle-history", (el) => el.classList.contains("click-through")), clickThrough);
    }
    await win.page.context().close();
  });
});

describe("moving and resizing the panel", () => {
  test("a drag moves the panel within its margins and is saved at the release", async () => {
    const { win } = await openMovable();
    await dragPanelBy(win.page, 50, -30);
    const moved = { ...k_default_place, x: 230, y: 452 };
    assert.deepStrictEqual(await place(win.page), moved);
    assert.deepStrictEqual(await stored(win.page), {
      fontSize: 24, visibleLines: 2, width: 920, height: 118, x: 230, y: 452, layout: "translation",
    });

    const limits: Array<[number, number, Partial<Place>]> = [
      [-2000, -2000, { x: 12, y: 12 }],
      [3000, 3000, { x: 1280 - 920 - 12, y: 720 - 118 - 48 }],
    ];
    for (const [dx, dy, expected] of limits) {
      await dragPanelBy(win.page, dx, dy);
      assert.deepStrictEqual(await place(win.page), { ...k_default_place, ...expected });
    }
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });

  test("a clamp at one move does not carry over: moving back undoes it", async () => {
    const { win } = await openMovable();
    const start = await place(win.page);
    await win.page.mouse.move(start.x + 40, start.y + 40);
    await win.page.mouse.down();
    await win.page.mouse.move(start.x + 40 - 1000, start.y + 40, { steps: 2 });
    assert.equal((await place(win.page)).x, 12);
    await win.page.mouse.move(start.x + 40 + 10, start.y + 40, { steps: 2 });
    assert.equal((await place(win.page)).x, start.x + 10);
    // Nothing is saved during the gesture.
    assert.equal(await stored(win.page), null);
    await win.page.mouse.up();
    await win.page.context().close();
  });

  test("a resize by the grip stays within its least and largest size", async () => {
    const { win } = await openMovable();
    await resizeBy(win.page, 100, 40);
    assert.deepStrictEqual(await place(win.page), { x: 180, y: 482, width: 1020, height: 158 });
    await resizeBy(win.page, -3000, -3000);
    assert.deepStrictEqual(await place(win.page), { x: 180, y: 482, width: 320, height: 95 });
    // The widest panel leaves 12 px on either side; the highest is 0.45 of the window and keeps
    // 48 px below it, so both push the panel back up and left.
    await resizeBy(win.page, 3000, 3000);
    assert.deepStrictEqual(await place(win.page), { x: 12, y: 720 - 324 - 48, width: 1280 - 24, height: 324 });
    assert.deepStrictEqual(await stored(win.page), {
      fontSize: 24, visibleLines: 2, width: 1256, height: 324, x: 12, y: 348, layout: "translation",
    });
    await win.page.context().close();
  });

  test("the secondary button, and any press while click-through is on, change nothing", async () => {
    const { backend, win } = await openMovable();
    await dragPanelBy(win.page, 80, -80, "right");
    const grip = await place(win.page);
    await dragBy(win.page, grip.x + grip.width - 12, grip.y + grip.height - 12, 90, 30, "right");
    assert.deepStrictEqual(await place(win.page), k_default_place);

    await backend.emit("overlay://state", { clickThrough: true, statusUiVisible: true });
    await dragPanelBy(win.page, 80, -80);
    await resizeBy(win.page, 90, 30);
    assert.deepStrictEqual(await place(win.page), k_default_place);
    assert.equal(await display(win.page, "#subtitle-resize-handle"), "none");
    await win.page.context().close();
  });

  test("a reload puts the panel back where it was left", async () => {
    const { win } = await openMovable();
    await dragPanelBy(win.page, -70, -100);
    await resizeBy(win.page, -300, 20);
    const left = await place(win.page);
    assert.deepStrictEqual(left, { x: 110, y: 382, width: 620, height: 138 });
    await win.page.reload();
    await mountCompleted(win.page);
    assert.deepStrictEqual(await place(win.page), left);
    await win.page.context().close();
  });

  test("click-through turned on during a drag keeps and saves the place reached", async () => {
    const { backend, win } = await openMovable();
    const start = await place(win.page);
    await win.page.mouse.move(start.x + 40, start.y + 40);
    await win.page.mouse.down();
    await win.page.mouse.move(start.x + 40 - 100, start.y + 40 - 50, { steps: 3 });
    const reached = { ...start, x: start.x - 100, y: start.y - 50 };
    assert.deepStrictEqual(await place(win.page), reached);
    assert.equal(await stored(win.page), null);

    await backend.emit("overlay://state", { clickThrough: true, statusUiVisible: true });
    assert.deepStrictEqual(await stored(win.page), {
      fontSize: 24, visibleLines: 2, width: 920, height: 118, x: reached.x, y: reached.y, layout: "translation",
    });
    // The gesture has ended: later moves of the same press do nothing.
    await win.page.mouse.move(start.x + 300, start.y + 40, { steps: 3 });
    await win.page.mouse.up();
    assert.deepStrictEqual(await place(win.page), reached);
    assert.equal(await win.page.$eval("#subtitle-history", (el) => el.hasPointerCapture(1)), false);
    await win.page.context().close();
  });

  test("a stored record of the wrong types gives the default panel, not a lost one", async () => {
    const { win } = await openMovable();
    await win.page.evaluate((key) => {
      localStorage.setItem(
        key,
        JSON.stringify({ fontSize: "32", visibleLines: "4", width: "wide", height: true, x: "100", y: null, layout: 7 }),
      );
    }, k_storage_key);
    await win.page.reload();
    await mountCompleted(win.page);
    assert.deepStrictEqual(await place(win.page), k_default_place);
    const box = await win.page.$eval("#subtitle-history", (el) => el.getBoundingClientRect().toJSON());
    assert.deepStrictEqual([box.x, box.y, box.width, box.height], [180, 482, 920, 118]);
    await win.page.context().close();
  });
});

describe("subtitle preferences from the controls window", () => {
  test("size, lines and layout apply and are saved; a reset brings the defaults back", async () => {
    const backend = new FakeBackend();
    const win = await openOverlay(backend);
    await backend.emit("subtitle://update", line("a", false, "translation", "the original"));
    assert.equal(await display(win.page, ".original"), "none");

    await backend.emit("preferences://subtitle", {
      layout: "original-translation", fontSize: 32, visibleLines: 4, reset: false,
    });
    assert.deepStrictEqual(await place(win.page), { x: 180, y: 720 - 202 - 48, width: 920, height: 202 });
    const look = await win.page.$eval("#subtitle-history", (el) => ({
      className: el.className,
      font: (el as HTMLElement).style.getPropertyValue("--subtitle-font-size"),
      visible: (el as HTMLElement).style.getPropertyValue("--subtitle-visible-height"),
      translatedSize: getComputedStyle(el.querySelector(".translated")!).fontSize,
    }));
    assert.deepStrictEqual(look, {
      className: "click-through layout-original-translation",
      font: "32px",
      visible: `${32 * 1.34 * 4}px`,
      translatedSize: "32px",
    });
    assert.equal(await display(win.page, ".original"), "block");
    // The newest line is measured again at the next frame: four lines of 32 px text want
    // 171.52 px, but the 202 px panel has 200 − 30 px inside its border and padding.
    await win.page.waitForFunction(
      () => (document.querySelector(".translated-wrap") as HTMLElement).style.maxHeight === "170px",
    );
    assert.deepStrictEqual(await stored(win.page), {
      fontSize: 32, visibleLines: 4, width: 920, height: 202, x: 180, y: 470, layout: "original-translation",
    });

    await backend.emit("preferences://subtitle", {
      layout: "original-translation", fontSize: 28, visibleLines: 1, reset: true,
    });
    assert.deepStrictEqual(await place(win.page), k_default_place);
    assert.equal(await win.page.getAttribute("#subtitle-history", "class"), "click-through layout-translation");
    assert.deepStrictEqual(await stored(win.page), {
      fontSize: 24, visibleLines: 2, width: 920, height: 118, x: 180, y: 482, layout: "translation",
    });
    await win.page.context().close();
  });

  test("a window resize clamps the panel again and saves it", async () => {
    const { win } = await openMovable();
    await win.page.setViewportSize({ width: 700, height: 400 });
    await win.page.waitForFunction(() => (document.getElementById("subtitle-history") as HTMLElement).style.width === "676px");
    assert.deepStrictEqual(await place(win.page), { x: 12, y: 400 - 118 - 48, width: 676, height: 118 });
    await win.page.setViewportSize({ width: 1280, height: 720 });
    await win.page.waitForFunction(() => (document.getElementById("subtitle-history") as HTMLElement).style.top === "234px" && innerWidth === 1280);
    // Growing again does not bring back the earlier place or size.
    assert.deepStrictEqual(await place(win.page), { x: 12, y: 234, width: 676, height: 118 });
    assert.deepStrictEqual(await stored(win.page), {
      fontSize: 24, visibleLines: 2, width: 676, height: 118, x: 12, y: 234, layout: "translation",
    });
    await win.page.context().close();
  });
});
