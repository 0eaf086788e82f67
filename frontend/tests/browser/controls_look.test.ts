import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Browser } from "playwright-core";
import { CommandFailure, type FakeBackend } from "./fake_backend.ts";
import {
  k_failure,
  settle,
  signedInBackend,
  useControlsSuite,
  waitForDiagnostic,
  type ControlsWindow,
} from "./controls_app_page.ts";

// What the controls window shows, in Chromium over the built pages behind a scripted back end:
// the compact bar's boxes at the bar's widths, the settings dialog's closed lists, and the dialog
// over the sign-in card.
const { suite, openControls } = useControlsSuite();

const k_expanded = { width: 1280, height: 788 };

function failing(backend: FakeBackend): FakeBackend {
  backend.reply("get_auth_state", () => {
    throw new CommandFailure(k_failure);
  });
  return backend;
}

async function openSettled(backend: FakeBackend): Promise<ControlsWindow> {
  const win = await openControls(backend);
  await waitForDiagnostic(backend, "usage init completed");
  await settle(win.page);
  return win;
}

async function openSettings(win: ControlsWindow): Promise<void> {
  await win.page.setViewportSize(k_expanded);
  await win.page.click("#btn-settings");
  await win.page.waitForSelector("#settings-overlay.visible");
}

interface Span {
  name: string;
  left: number;
  right: number;
}

interface BarLayout {
  windowWidth: number;
  bar: Span;
  // Each row of boxes (the bar's items, the account area's items) with the row's own box; a
  // box's extent is where it draws: its own box together with any text that runs out of it
  // unclipped.
  rows: Array<{ box: Span; items: Span[] }>;
  buttons: Span[];
}

// Runs in the page.
function measureBar(): BarLayout {
  const shown = (el: Element) => getComputedStyle(el).display !== "none" && el.getBoundingClientRect().width > 0;
  const nameOf = (el: Element) => el.id || el.className;
  const span = (el: Element): Span => {
    const r = el.getBoundingClientRect();
    return { name: nameOf(el), left: r.left, right: r.right };
  };
  // Text is drawn where its range lies, cut only by an ancestor that clips it.
  const drawn = (el: Element): Span => {
    const box = span(el);
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
      if ((node.textContent ?? "").trim() === "") continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const text = range.getBoundingClientRect();
      let left = text.left;
      let right = text.right;
      for (let up = node.parentElement; up !== null; up = up.parentElement) {
        if (getComputedStyle(up).overflowX !== "visible") {
          const clip = up.getBoundingClientRect();
          left = Math.max(left, clip.left);
          right = Math.min(right, clip.right);
        }
        if (up === el) break;
      }
      if (right > left) {
        box.left = Math.min(box.left, left);
        box.right = Math.max(box.right, right);
      }
    }
    return box;
  };
  const bar = document.getElementById("status-bar")!;
  const rows = [bar, document.getElementById("auth-compact")!]
    .filter(shown)
    .map((row) => ({ box: span(row), items: [...row.children].filter(shown).map(drawn) }));
  return {
    windowWidth: window.innerWidth,
    bar: span(bar),
    rows,
    buttons: [...bar.querySelectorAll("button")].filter(shown).map(span),
  };
}

const k_slack = 0.5;

function assertNoOverlap(layout: BarLayout, where: string): void {
  const { bar, windowWidth } = layout;
  assert.ok(bar.left >= -k_slack && bar.right <= windowWidth + k_slack, `${where}: the bar ${JSON.stringify(bar)}`);
  for (const row of layout.rows) {
    const items = [...row.items].sort((a, b) => a.left - b.left);
    for (const item of items) {
      assert.ok(
        item.left >= row.box.left - k_slack && item.right <= row.box.right + k_slack,
        `${where}: ${item.name} ${JSON.stringify(item)} outside ${row.box.name} ${JSON.stringify(row.box)}`,
      );
    }
    for (let i = 1; i < items.length; i += 1) {
      const [a, b] = [items[i - 1]!, items[i]!];
      assert.ok(a.right <= b.left + k_slack, `${where}: ${a.name} ${JSON.stringify(a)} over ${b.name} ${JSON.stringify(b)}`);
    }
  }
  for (const button of layout.buttons) {
    assert.ok(
      button.left >= bar.left - k_slack && button.right <= bar.right + k_slack,
      `${where}: ${button.name} is cut off by the bar ${JSON.stringify(button)}`,
    );
  }
}

describe("the compact bar", () => {
  // 720 px is the bar's own width; the others are where the width rules change the bar.
  const widths = [720, 560, 520, 420, 360];
  const states = [
    { name: "signed in", backend: () => signedInBackend(), compactShown: true },
    { name: "sign-in failed", backend: () => failing(signedInBackend()), compactShown: false },
  ];
  for (const s of states) {
    test(`${s.name}: no box is drawn over another and every control lies within the window`, async () => {
      const win = await openSettled(s.backend());
      assert.equal(await win.page.$eval("#auth-compact", (el) => !(el as HTMLElement).hidden), s.compactShown);
      for (const width of widths) {
        await win.page.setViewportSize({ width, height: 72 });
        assertNoOverlap(await win.page.evaluate(measureBar), `${width} px`);
      }
      await win.page.context().close();
    });
  }

  test("the account text is whole where it fits, and cut with an ellipsis where it does not", async () => {
    const win = await openSettled(signedInBackend());
    await win.page.setViewportSize({ width: 720, height: 72 });
    const remaining = () =>
      win.page.$eval("#account-remaining", (el) => ({
        text: el.textContent,
        whole: el.scrollWidth <= el.clientWidth,
        cut: getComputedStyle(el).textOverflow,
      }));
    assert.deepStrictEqual(await remaining(), { text: "Connected", whole: true, cut: "ellipsis" });
    await win.page.context().close();
  });
});

// Pixels of a PNG, decoded by the browser on a blank page of its own.
async function decodePng(browser: Browser, png: Buffer): Promise<{ width: number; data: number[] }> {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async (base64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${base64}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext("2d")!;
      context.drawImage(image, 0, 0);
      return { width: image.width, data: [...context.getImageData(0, 0, image.width, image.height).data] };
    }, png.toString("base64"));
  } finally {
    await page.close();
  }
}

// WCAG's relative luminance and contrast ratio of two sRGB colours.
function luminance([r, g, b]: readonly number[]): number {
  const channel = (c: number) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(r!) + 0.7152 * channel(g!) + 0.0722 * channel(b!);
}

function contrast(a: readonly number[], b: readonly number[]): number {
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high! + 0.05) / (low! + 0.05);
}

function rgbOf(css: string): number[] {
  return (css.match(/[\d.]+/g) ?? []).slice(0, 3).map(Number);
}

describe("the settings dialog", () => {
  test("its closed lists are drawn in the sheet's colours with an arrow of their own, and read", async () => {
    const win = await openSettled(signedInBackend());
    await openSettings(win);
    const lists = await win.page.$$eval("#settings-modal select", (els) => els.map((el) => el.id));
    assert.deepStrictEqual(lists, [
      "settings-lang-a",
      "settings-lang-b",
      "settings-subtitle-layout",
      "settings-subtitle-size",
      "settings-subtitle-lines",
    ]);
    for (const id of lists) {
      const style = await win.page.$eval(`#${id}`, (el) => {
        const s = getComputedStyle(el);
        return { appearance: s.appearance, color: s.color };
      });
      // Drawn by the toolkit's native widget otherwise, which ignores these colours in WebKitGTK.
      assert.deepStrictEqual(style, { appearance: "none", color: "rgb(255, 255, 255)" }, id);
      const box = (await win.page.locator(`#${id}`).boundingBox())!;
      const shot = await decodePng(suite.browser, await win.page.screenshot({ clip: box }));
      const at = (x: number, y: number) => shot.data.slice((y * shot.width + x) * 4, (y * shot.width + x) * 4 + 3);
      // The fill beside the border, and the brightest pixel where the arrow is drawn.
      const middle = Math.floor(box.height / 2);
      const fill = at(3, middle);
      assert.ok(contrast(rgbOf(style.color), fill) >= 4.5, `${id}: white text on ${JSON.stringify(fill)}`);
      let arrow = fill;
      for (let x = shot.width - 24; x < shot.width - 4; x += 1) {
        for (let y = 0; y < Math.floor(box.height); y += 1) {
          if (luminance(at(x, y)) > luminance(arrow)) arrow = at(x, y);
        }
      }
      assert.ok(contrast(arrow, fill) >= 3, `${id}: no arrow drawn, brightest ${JSON.stringify(arrow)}`);
    }
    // The open list is the toolkit's popup: dark text on a light ground.
    const options = await win.page.$$eval("#settings-modal option", (els) => [
      ...new Set(els.map((el) => `${getComputedStyle(el).color} on ${getComputedStyle(el).backgroundColor}`)),
    ]);
    assert.deepStrictEqual(options, ["rgb(17, 17, 17) on rgb(255, 255, 255)"]);
    await win.page.context().close();
  });

  test("nothing of the sign-in card beneath it shows through", async () => {
    const win = await openSettled(failing(signedInBackend()));
    await openSettings(win);
    await win.page.waitForSelector('#auth-panel[data-auth-state="failed"]');
    // Inside its rounded corners and its one-pixel translucent border.
    const modal = (await win.page.locator("#settings-modal").boundingBox())!;
    const inset = 16;
    const clip = {
      x: modal.x + inset,
      y: modal.y + inset,
      width: modal.width - 2 * inset,
      height: modal.height - 2 * inset,
    };
    // The card's title lies under the dialog.
    const title = (await win.page.locator("#auth-title").boundingBox())!;
    assert.ok(title.y > clip.y && title.y + title.height < clip.y + clip.height, JSON.stringify({ title, clip }));
    const shot = () => win.page.screenshot({ clip, animations: "disabled", caret: "hide" });
    const over = await shot();
    await win.page.$eval("#auth-panel", (el) => void ((el as HTMLElement).style.visibility = "hidden"));
    const alone = await shot();
    assert.ok(over.equals(alone), "the dialog shows a different picture with the sign-in card beneath it");
    await win.page.context().close();
  });
});
