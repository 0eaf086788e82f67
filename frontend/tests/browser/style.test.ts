import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import type { Page } from "playwright-core";
import { builtFrontEnd } from "./page_host.ts";
import { buildProbeSite, type ProbeSite } from "./probe_site.ts";
import { useBrowserAndHost } from "./suite_context.ts";

// The style rules that carry behaviour, on pages that hold the elements the rules name and the
// built style sheet, but no script: what they show is the sheet's doing alone. Served with the
// pages' policy like every page.

const k_overlay_page = `<!doctype html>
<html lang="en" data-window-kind="overlay">
  <head>
    <meta charset="UTF-8" />
    <link rel="stylesheet" href="/assets/main.css" />
  </head>
  <body>
    <main id="app">
      <div id="click-through-indicator">Click-Through OFF</div>
      <section id="subtitle-history" class="layout-translation">
        <div id="subtitle-drag-hint">Drag subtitle panel</div>
        <div id="subtitle-viewport">
          <div id="subtitle-content">
            <article class="subtitle-line" data-subtitle-id="1">
              <p class="original">An original text long enough to be cut with an ellipsis when it does not fit on the one line that the panel gives it, which it does not.</p>
              <div class="translated-wrap"><p class="translated">one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen twenty twenty-one twenty-two twenty-three twenty-four twenty-five twenty-six twenty-seven twenty-eight twenty-nine thirty thirty-one thirty-two thirty-three thirty-four thirty-five thirty-six</p></div>
            </article>
          </div>
        </div>
        <div id="subtitle-resize-handle"></div>
      </section>
    </main>
  </body>
</html>
`;

const k_controls_page = `<!doctype html>
<html lang="en" data-window-kind="controls">
  <head>
    <meta charset="UTF-8" />
    <link rel="stylesheet" href="/assets/main.css" />
  </head>
  <body>
    <main id="controls-app">
      <section id="auth-panel" data-auth-state="signed_out">
        <div class="auth-header">
          <div class="auth-heading">
            <p class="auth-kicker"><span class="auth-live-dot"></span>Desktop access</p>
            <h1 id="auth-title">Connect Quillora</h1>
          </div>
          <p id="auth-status">Checking desktop access…</p>
        </div>
        <div id="auth-pairing" hidden>
          <div class="auth-qr-frame"><canvas id="auth-qr" width="208" height="208"></canvas></div>
        </div>
        <div id="auth-error"></div>
        <div class="auth-actions"><button id="btn-auth-connect" type="button">Connect account</button></div>
      </section>
      <section id="logout-confirm" hidden>
        <div class="logout-card"><h2 class="logout-title">Log out of this desktop?</h2></div>
      </section>
      <section id="settings-overlay">
        <div id="settings-modal">
          <header class="settings-header"><h2 id="settings-title">Settings</h2></header>
          <div class="settings-scroll">
            <div id="settings-error"></div>
            <div class="settings-section settings-session">
              <h3>Session</h3>
              <div class="settings-row settings-input-row">
                <button id="settings-btn-mic" class="mode-btn active" type="button">Mic</button>
                <button id="settings-btn-system" class="mode-btn" type="button">System Audio</button>
              </div>
              <div id="settings-app-list-container"><div id="settings-app-list"></div></div>
              <div id="settings-permission-banner">Screen Recording permission is required.</div>
            </div>
          </div>
          <div class="settings-actions">
            <button id="btn-settings-cancel" type="button">Cancel</button>
            <button id="btn-settings-save" type="button">Save</button>
          </div>
        </div>
      </section>
      <nav id="status-bar">
        <div id="auth-compact" hidden>
          <div class="auth-compact-text"><span id="account-summary">Someone</span><span id="account-remaining">12:00</span></div>
          <button id="btn-auth-logout" type="button">Log out</button>
        </div>
        <div id="usage-status" data-usage-phase="unavailable">
          <svg width="18" height="18" viewBox="0 0 20 20">
            <circle class="usage-track" cx="10" cy="10" r="7.5"></circle>
            <circle class="usage-progress" cx="10" cy="10" r="7.5"></circle>
            <path class="usage-check" d="M6.4 10.2 9 12.7l4.8-5.2"></path>
            <path class="usage-alert" d="M6.8 6.8l6.4 6.4m0-6.4-6.4 6.4"></path>
          </svg>
        </div>
        <span class="separator">|</span>
        <span id="stt-dot" class="status-dot"></span>
        <span id="stt-status-text">STT: Idle</span>
        <button id="stt-toggle" class="stt-toggle-btn stopped" type="button">Start</button>
        <span class="separator">|</span>
        <span id="tts-status-text">TTS: Off</span>
        <span class="separator">|</span>
        <span id="audio-source-text">Mic</span>
        <span class="separator">|</span>
        <button id="btn-settings" class="settings-btn" type="button">⚙</button>
      </nav>
    </main>
  </body>
</html>
`;

let site: ProbeSite | undefined;
const suite = useBrowserAndHost(async () => {
  site = await buildProbeSite(builtFrontEnd(), {
    "style-overlay.html": k_overlay_page,
    "style-controls.html": k_controls_page,
  });
  return site.dir;
});
after(async () => site?.remove());

// The pages have no script, so they need no shell: a plain page in a context of its own.
async function open(name: string, size = { width: 1280, height: 720 }): Promise<Page> {
  const page = await suite.browser.newPage({ viewport: size });
  const response = await page.goto(`${suite.origin}/${name}`);
  assert.match(response?.headers()["content-security-policy"] ?? "", /style-src 'self'/);
  return page;
}

// Computed style properties of the first element that matches.
function styleOf(page: Page, selector: string, ...properties: string[]): Promise<Record<string, string>> {
  return page.$eval(
    selector,
    (el, names) => {
      const style = getComputedStyle(el);
      return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n)]));
    },
    properties,
  );
}

function displayOf(page: Page, selector: string): Promise<string> {
  return page.$eval(selector, (el) => getComputedStyle(el).display);
}

// Class and attribute changes go through the DOM, as the scripts make them.
function setClass(page: Page, selector: string, name: string, on: boolean): Promise<void> {
  return page.$eval(selector, (el, [n, o]) => void el.classList.toggle(n as string, o as boolean), [name, on] as const);
}

function setAttribute(page: Page, selector: string, name: string, value: string | null): Promise<void> {
  return page.$eval(
    selector,
    (el, [n, v]) => (v === null ? el.removeAttribute(n as string) : el.setAttribute(n as string, v as string)),
    [name, value] as const,
  );
}

describe("the overlay's style", () => {
  test("the window is transparent around the panel, which has its first placement", async () => {
    const page = await open("style-overlay.html");
    for (const selector of ["html", "body"]) {
      assert.equal((await styleOf(page, selector, "background-color"))["background-color"], "rgba(0, 0, 0, 0)");
    }
    assert.deepStrictEqual(await styleOf(page, "#subtitle-history", "position", "bottom", "width", "height"), {
      position: "fixed",
      bottom: "116px",
      width: "920px",
      height: "118px",
    });
    const box = await page.$eval("#subtitle-history", (el) => el.getBoundingClientRect().toJSON());
    assert.deepStrictEqual([box.x, box.y], [(1280 - 920) / 2, 720 - 116 - 118]);
    await page.setViewportSize({ width: 800, height: 600 });
    assert.equal((await styleOf(page, "#subtitle-history", "width"))["width"], `${800 - 48}px`);
    await page.context().close();
  });

  test("the pill shows only with class visible, fixed at the top", async () => {
    const page = await open("style-overlay.html");
    assert.equal(await displayOf(page, "#click-through-indicator"), "none");
    await setClass(page, "#click-through-indicator", "visible", true);
    assert.deepStrictEqual(await styleOf(page, "#click-through-indicator", "display", "position", "top", "z-index"), {
      display: "block",
      position: "fixed",
      top: "14px",
      "z-index": "20",
    });
    const box = await page.$eval("#click-through-indicator", (el) => el.getBoundingClientRect().toJSON());
    assert.ok(Math.abs(box.x + box.width / 2 - 640) <= 0.5, `centred, got ${JSON.stringify(box)}`);
    await page.context().close();
  });

  test("the layout classes hide or show the original text", async () => {
    const page = await open("style-overlay.html");
    assert.equal(await displayOf(page, ".original"), "none");
    await setClass(page, "#subtitle-history", "layout-translation", false);
    await setClass(page, "#subtitle-history", "layout-original-translation", true);
    assert.deepStrictEqual(await styleOf(page, ".original", "display", "white-space", "text-overflow", "overflow-x"), {
      display: "block",
      "white-space": "nowrap",
      "text-overflow": "ellipsis",
      "overflow-x": "hidden",
    });
    const one = await page.$eval(".original", (el) => [el.clientHeight, el.scrollWidth > el.clientWidth]);
    assert.equal(one[1], true);
    assert.ok((one[0] as number) < 25, `one line, got ${one[0]} px`);
    await page.context().close();
  });

  test("click-through hides the hint and the grip and shows the normal cursor", async () => {
    const page = await open("style-overlay.html");
    assert.equal((await styleOf(page, "#subtitle-history", "cursor"))["cursor"], "grab");
    assert.deepStrictEqual(await styleOf(page, "#subtitle-resize-handle", "display", "cursor", "width", "height"), {
      display: "block",
      cursor: "nwse-resize",
      width: "18px",
      height: "18px",
    });
    assert.equal((await styleOf(page, "#subtitle-drag-hint", "opacity"))["opacity"], "0");
    await page.hover("#subtitle-viewport");
    assert.equal((await styleOf(page, "#subtitle-drag-hint", "opacity"))["opacity"], "0.7");
    await setClass(page, "#subtitle-history", "click-through", true);
    assert.equal((await styleOf(page, "#subtitle-history", "cursor"))["cursor"], "default");
    assert.equal(await displayOf(page, "#subtitle-drag-hint"), "none");
    assert.equal(await displayOf(page, "#subtitle-resize-handle"), "none");
    await page.context().close();
  });

  test("the text size and clip follow the panel's two properties", async () => {
    const page = await open("style-overlay.html");
    const measure = () =>
      page.$eval(".translated-wrap", (wrap) => {
        const text = wrap.querySelector(".translated")!;
        const style = getComputedStyle(text);
        return {
          fontSize: style.fontSize,
          lineHeight: style.lineHeight,
          clip: getComputedStyle(wrap).maxHeight,
          shown: wrap.getBoundingClientRect().height,
          lines: wrap.getBoundingClientRect().height / Number.parseFloat(style.lineHeight),
        };
      });
    // Unset: 24 px text clipped at two lines.
    const unset = await measure();
    assert.deepStrictEqual([unset.fontSize, unset.lineHeight, unset.clip], ["24px", "32.16px", "64.32px"]);
    assert.ok(Math.abs(unset.lines - 2) < 0.01, JSON.stringify(unset));
    await page.$eval("#subtitle-history", (el) => {
      (el as HTMLElement).style.setProperty("--subtitle-font-size", "32px");
      (el as HTMLElement).style.setProperty("--subtitle-visible-height", "128.64px");
      (el as HTMLElement).style.height = "400px";
    });
    const set = await measure();
    assert.deepStrictEqual([set.fontSize, set.lineHeight, set.clip], ["32px", "42.88px", "128.64px"]);
    assert.ok(Math.abs(set.lines - 3) < 0.01, JSON.stringify(set));
    await page.context().close();
  });
});

describe("the controls page's style", () => {
  test("layers show only with their class, state or without the hidden attribute", async () => {
    const page = await open("style-controls.html");
    assert.equal(await displayOf(page, "#settings-overlay"), "none");
    await setClass(page, "#settings-overlay", "visible", true);
    assert.deepStrictEqual(await styleOf(page, "#settings-overlay", "display", "position", "z-index", "padding-bottom"), {
      display: "grid",
      position: "fixed",
      "z-index": "100",
      "padding-bottom": "76px",
    });

    for (const state of ["signed_out", "pending", "failed", "signed_in", "signedOut"]) {
      await setAttribute(page, "#auth-panel", "data-auth-state", state);
      assert.equal(await displayOf(page, "#auth-panel"), state === "signed_in" ? "none" : "grid", state);
    }

    const hiddenAttribute = [
      ["#auth-pairing", "grid"],
      // An inline row of its own, shown as a flex item of the bar.
      ["#auth-compact", "flex"],
      ["#logout-confirm", "grid"],
    ] as const;
    for (const [selector, shown] of hiddenAttribute) {
      assert.equal(await displayOf(page, selector), "none", selector);
      await setAttribute(page, selector, "hidden", null);
      assert.equal(await displayOf(page, selector), shown, selector);
    }

    for (const selector of ["#settings-app-list-container", "#settings-permission-banner"]) {
      assert.equal(await displayOf(page, selector), "none", selector);
      await setClass(page, selector, "visible", true);
      assert.equal(await displayOf(page, selector), "block", selector);
    }
    await page.context().close();
  });

  test("an empty error box takes no space and shows no border; with text it shows", async () => {
    const page = await open("style-controls.html");
    await setClass(page, "#settings-overlay", "visible", true);
    for (const selector of ["#settings-error", "#auth-error"]) {
      const empty = await page.$eval(selector, (el) => ({
        height: el.getBoundingClientRect().height,
        display: getComputedStyle(el).display,
      }));
      assert.deepStrictEqual(empty, { height: 0, display: "none" }, selector);
      await page.$eval(selector, (el) => void (el.textContent = "Something failed."));
      const filled = await page.$eval(selector, (el) => ({
        height: el.getBoundingClientRect().height,
        display: getComputedStyle(el).display,
        border: getComputedStyle(el).borderLeftWidth,
      }));
      assert.equal(filled.display, "block", selector);
      assert.ok(filled.height > 20, `${selector}: ${JSON.stringify(filled)}`);
      assert.match(filled.border, /^[12]px$/, selector);
    }
    await page.context().close();
  });

  test("the status dot is green only beside connected; active is blue whatever else applies", async () => {
    const page = await open("style-controls.html");
    const dot = async () => (await styleOf(page, "#stt-dot", "background-color"))["background-color"];
    assert.equal(await dot(), "rgb(239, 68, 68)");
    for (const [state, colour] of [["connected", "rgb(34, 197, 94)"], ["failed", "rgb(239, 68, 68)"], ["disconnected", "rgb(239, 68, 68)"]]) {
      await page.$eval("#stt-dot", (el, s) => el.setAttribute("class", `status-dot ${s}`), state);
      assert.equal(await dot(), colour, state);
    }
    const blue = "rgb(37, 99, 235)";
    assert.equal((await styleOf(page, "#settings-btn-mic", "background-color"))["background-color"], blue);
    assert.notEqual((await styleOf(page, "#settings-btn-system", "background-color"))["background-color"], blue);
    assert.equal((await styleOf(page, "#btn-settings-save", "background-color"))["background-color"], blue);
    // A gauge phase the sheet does not know looks like the default.
    await setAttribute(page, "#usage-status", "data-usage-phase", "stopped");
    assert.equal((await styleOf(page, "#usage-status", "color"))["color"], "rgb(147, 197, 253)");
    assert.equal(await displayOf(page, "#usage-status .usage-check"), "inline");
    assert.equal(await displayOf(page, "#usage-status .usage-alert"), "none");
    await page.context().close();
  });

  const widths = [
    { width: 600, hidden: [] as string[] },
    { width: 500, hidden: ["#tts-status-text", "#audio-source-text", ".auth-compact-text"] },
    { width: 400, hidden: ["#tts-status-text", "#audio-source-text", ".auth-compact-text", "#stt-dot", "#account-remaining"] },
  ];
  for (const w of widths) {
    test(`a controls window ${w.width} px wide hides ${w.hidden.length === 0 ? "nothing" : w.hidden.join(", ")}`, async () => {
      const page = await open("style-controls.html", { width: w.width, height: 72 });
      await setAttribute(page, "#auth-compact", "hidden", null);
      for (const selector of ["#tts-status-text", "#audio-source-text", ".auth-compact-text", "#stt-dot", "#account-remaining", "#stt-status-text"]) {
        const display = await displayOf(page, selector);
        assert.equal(display === "none", w.hidden.includes(selector), `${selector} at ${w.width} px: ${display}`);
      }
      assert.equal((await styleOf(page, "#status-bar", "column-gap"))["column-gap"], w.width <= 420 ? "5px" : "7px");
      await page.context().close();
    });
  }

  test("a low window keeps less room below the settings layer", async () => {
    const page = await open("style-controls.html", { width: 900, height: 600 });
    await setClass(page, "#settings-overlay", "visible", true);
    assert.deepStrictEqual(await styleOf(page, "#settings-overlay", "padding-top", "padding-bottom"), {
      "padding-top": "8px",
      "padding-bottom": "68px",
    });
    await page.context().close();
  });
});

describe("reduced motion", () => {
  const cases = [
    { reduce: false, transition: "0.28s", pulse: "usage-pulse", turn: "usage-turn", dimmed: "0.45" },
    { reduce: true, transition: "1e-05s", pulse: "none", turn: "none", dimmed: "1" },
  ];
  for (const c of cases) {
    test(c.reduce ? "cuts every transition to 0.01 ms and stops the gauge and the live dot" : "leaves the motion on otherwise", async () => {
      const overlay = await open("style-overlay.html");
      await overlay.emulateMedia({ reducedMotion: c.reduce ? "reduce" : "no-preference" });
      assert.deepStrictEqual(await styleOf(overlay, ".translated", "transition-property", "transition-duration", "transition-timing-function"), {
        "transition-property": "transform",
        "transition-duration": c.transition,
        "transition-timing-function": "linear",
      });
      // Also over the duration the auto-scroller writes inline.
      await overlay.$eval(".translated", (el) => void ((el as HTMLElement).style.transitionDuration = "727ms"));
      assert.equal((await styleOf(overlay, ".translated", "transition-duration"))["transition-duration"], c.reduce ? "1e-05s" : "0.727s");
      await overlay.context().close();

      const controls = await open("style-controls.html");
      await controls.emulateMedia({ reducedMotion: c.reduce ? "reduce" : "no-preference" });
      await setAttribute(controls, "#usage-status", "data-usage-phase", "active");
      assert.equal((await styleOf(controls, "#usage-status .usage-progress", "animation-name"))["animation-name"], c.pulse);
      await setAttribute(controls, "#usage-status", "data-usage-phase", "recovering");
      assert.equal((await styleOf(controls, "#usage-status .usage-progress", "animation-name"))["animation-name"], c.turn);
      // The dot steps (dims on the page's word) only while a code waits for approval, and never
      // under reduced motion; it has no animation of its own.
      await setAttribute(controls, "#auth-panel", "data-live-dot", "dim");
      assert.equal((await styleOf(controls, ".auth-live-dot", "opacity")).opacity, "1");
      await setAttribute(controls, "#auth-panel", "data-auth-state", "pending");
      assert.deepStrictEqual(await styleOf(controls, ".auth-live-dot", "animation-name", "opacity"), {
        "animation-name": "none",
        opacity: c.dimmed,
      });
      await controls.context().close();
    });
  }
});
