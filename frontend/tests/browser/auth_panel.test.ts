import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { create as createQr } from "qrcode";
import type { DeviceAuthState } from "../../src/bootstrap/payload_types.ts";
import {
  close,
  canvasPixels,
  commands,
  count,
  decodedQr,
  disabled,
  k_signed_in,
  k_signed_out,
  k_t0,
  k_unavailable,
  k_qr_unavailable,
  mountState,
  openAuth,
  panel,
  pending,
  renderLines,
  replies,
  until,
  useAuthSite,
  waitForPanel,
  waitForQr,
} from "./auth_window.ts";
import { CommandFailure, Gate } from "./fake_backend.ts";
import { waitForError } from "./page_window.ts";

// The sign-in area of the controls page (auth_window.ts): its markup, signing in, and the
// challenge's QR code, countdown and regeneration.

// Variants of the page that lack one element or carry a wrong kind of element under one id.
const k_incomplete: Array<{ name: string; change: (html: string) => string; error: string }> = [
  {
    name: "without-status",
    change: (html) => html.replace(/<p id="auth-status"[^>]*>[^<]*<\/p>/, ""),
    error: "Missing auth element: #auth-status",
  },
  {
    name: "qr-not-canvas",
    change: (html) => html.replace(/<canvas id="auth-qr"[^>]*><\/canvas>/, '<div id="auth-qr"></div>'),
    error: "Missing auth element: #auth-qr",
  },
  {
    name: "logout-not-button",
    change: (html) => html.replace(/<button type="button" id="btn-auth-logout"/, '<span id="btn-auth-logout"'),
    error: "Missing auth element: #btn-auth-logout",
  },
];

useAuthSite(Object.fromEntries(k_incomplete.map((c) => [`auth-${c.name}.html`, c.change])));

describe("the sign-in area's markup", () => {
  test("before the first snapshot: the panel checks, everything else is hidden", async () => {
    const answer = new Gate();
    const win = await openAuth({
      waitForInit: false,
      script: (b) =>
        b.reply("get_auth_state", async () => {
          await answer.opened;
          return k_signed_in;
        }),
    });
    await win.backend.waitForCalls((calls) => calls.some((c) => c.command === "get_auth_state"));
    const outline = await win.page.evaluate(() => {
      const describe = (el: Element): unknown => ({
        tag: el.tagName.toLowerCase(),
        ...(el.id ? { id: el.id } : {}),
        ...(el.className ? { class: el.className } : {}),
        ...(el.children.length === 0 && el.textContent ? { text: el.textContent } : {}),
        ...Object.fromEntries([...el.attributes].filter((a) => !["id", "class"].includes(a.name)).map((a) => [a.name, a.value])),
        ...(el.children.length > 0 ? { children: [...el.children].map(describe) } : {}),
      });
      const root = document.getElementById("controls-app") as HTMLElement;
      return {
        first: [...root.children].slice(0, 2).map(describe),
        bar: describe((document.getElementById("status-bar") as HTMLElement).children[0] as Element),
      };
    });
    assert.deepStrictEqual(outline.first, [
      {
        tag: "section",
        id: "auth-panel",
        "aria-labelledby": "auth-title",
        "aria-busy": "false",
        "data-auth-state": "signedOut",
        children: [
          {
            tag: "header",
            class: "auth-header",
            children: [
              {
                tag: "div",
                class: "auth-heading",
                children: [
                  {
                    tag: "p",
                    class: "auth-kicker",
                    children: [{ tag: "span", class: "auth-live-dot", "aria-hidden": "true" }],
                  },
                  { tag: "h1", id: "auth-title", text: "Connect Quillora" },
                ],
              },
              { tag: "p", id: "auth-status", text: "Checking desktop access…", role: "status", "aria-live": "polite" },
            ],
          },
          {
            tag: "div",
            id: "auth-pairing",
            hidden: "",
            children: [
              {
                tag: "div",
                class: "auth-qr-frame",
                role: "img",
                "aria-label": "Quillora Mobile pairing QR code",
                children: [{ tag: "canvas", id: "auth-qr", width: "208", height: "208" }],
              },
              {
                tag: "div",
                class: "auth-copy",
                children: [
                  { tag: "p", class: "auth-step", text: "Open Quillora Mobile and scan this code" },
                  {
                    tag: "div",
                    class: "auth-code-group",
                    children: [
                      { tag: "span", class: "auth-code-caption", text: "Manual code" },
                      { tag: "span", id: "auth-code", "aria-label": "Manual pairing code" },
                    ],
                  },
                  { tag: "p", id: "auth-countdown", role: "timer", "aria-live": "polite" },
                ],
              },
            ],
          },
          { tag: "div", id: "auth-error", role: "alert", "aria-live": "assertive" },
          {
            tag: "div",
            class: "auth-actions",
            children: [
              { tag: "button", id: "btn-auth-regenerate", class: "auth-button", text: "Regenerate", type: "button", hidden: "" },
              { tag: "button", id: "btn-auth-connect", class: "auth-button", text: "Connect account", type: "button", hidden: "" },
            ],
          },
        ],
      },
      {
        tag: "div",
        id: "logout-confirm",
        role: "dialog",
        "aria-modal": "true",
        hidden: "",
        children: [
          {
            tag: "div",
            class: "logout-card",
            children: [
              { tag: "h2", class: "logout-title", text: "Log out of this desktop?" },
              {
                tag: "p",
                class: "logout-text",
                text: "Translation will stop on this desktop. You can connect the account again later.",
              },
              {
                tag: "div",
                class: "logout-actions",
                children: [
                  { tag: "button", id: "btn-logout-cancel", class: "logout-cancel", text: "Cancel", type: "button" },
                  { tag: "button", id: "btn-logout-confirm", class: "logout-confirm-button", text: "Log out", type: "button" },
                ],
              },
            ],
          },
        ],
      },
    ]);
    assert.deepStrictEqual(outline.bar, {
      tag: "div",
      id: "auth-compact",
      hidden: "",
      children: [
        {
          tag: "div",
          class: "auth-compact-text",
          children: [
            { tag: "span", id: "account-summary" },
            { tag: "span", id: "account-remaining" },
          ],
        },
        {
          tag: "button",
          id: "btn-auth-logout",
          text: "Log out",
          type: "button",
          title: "Log out of this desktop",
          "aria-label": "Log out of this desktop",
        },
        { tag: "span", class: "separator", text: "|" },
      ],
    });
    answer.open();
    await waitForPanel(win, { state: "signed_in", status: "Desktop access verified" });
    await close(win);
  });

  for (const c of k_incomplete) {
    test(`a page ${c.name.replaceAll("-", " ")} does not mount: "${c.error}"`, async () => {
      const win = await openAuth({ page: `auth-${c.name}.html`, waitForInit: false });
      await waitForError(win, c.error);
      assert.deepStrictEqual(commands(win.backend), []);
      await win.page.context().close();
    });
  }
});

describe("signing in", () => {
  test("signed out at start: the expanded window, one automatic begin with the buttons disabled, then the challenge", async () => {
    const challenge = pending("a1");
    const answer = new Gate();
    const win = await openAuth({
      script: (b) => {
        b.reply("get_auth_state", () => k_signed_out);
        b.reply("begin_auth_login", async () => {
          await answer.opened;
          return challenge;
        });
      },
    });
    await win.backend.waitForCalls((calls) => calls.some((c) => c.command === "begin_auth_login"));
    assert.deepStrictEqual(await waitForPanel(win, { busy: "true" }), {
      ...(await panel(win.page)),
      state: "signed_out",
      status: "Signed out",
      pairingHidden: true,
      regenerate: null,
      connect: true,
      compact: false,
      logout: false,
      dialog: false,
      canvas: "0x0",
    });
    assert.deepStrictEqual(await disabled(win.page), {
      "btn-auth-regenerate": true,
      "btn-auth-logout": true,
      "btn-auth-connect": true,
      "btn-logout-confirm": true,
      "btn-logout-cancel": false,
    });
    answer.open();
    const shown = await waitForPanel(win, { state: "pending", busy: "false" });
    assert.deepStrictEqual(shown, {
      state: "pending",
      busy: "false",
      status: "Scan with Quillora Mobile or enter the code",
      pairingHidden: false,
      code: "A1X7 K2M9",
      countdown: "Expires in 600 sec",
      error: "",
      regenerate: "Regenerate",
      connect: false,
      compact: false,
      logout: false,
      remaining: "",
      summary: "",
      dialog: false,
      canvas: "208x208",
    });
    assert.deepStrictEqual(await disabled(win.page), {
      "btn-auth-regenerate": false,
      "btn-auth-logout": false,
      "btn-auth-connect": false,
      "btn-logout-confirm": false,
      "btn-logout-cancel": false,
    });
    await waitForQr(win, challenge.qrUri);
    assert.deepStrictEqual(commands(win.backend), [
      "get_auth_state",
      "set_controls_mode(true)",
      "set_controls_mode(true)",
      "begin_auth_login",
      "set_controls_mode(true)",
    ]);
    assert.deepStrictEqual((await mountState(win.page)).gateCalls, [false, false]);
    await close(win);
  });

  test("the QR code: the challenge's text, 208 pixels with a 4-module quiet zone, level M, black on white", async () => {
    const challenge = pending("q1");
    const win = await openAuth({ script: (b) => b.reply("get_auth_state", () => challenge) });
    await waitForQr(win, challenge.qrUri);
    const image = await canvasPixels(win.page);
    assert.deepStrictEqual([image.width, image.height], [208, 208]);
    const colours = new Set<string>();
    for (let at = 0; at < image.data.length; at += 4) colours.add([...image.data.subarray(at, at + 4)].join(","));
    assert.deepStrictEqual([...colours].sort(), ["0,0,0,255", "255,255,255,255"]);
    // The symbol the encoder makes of the text at level M, module by module, inside a quiet zone
    // of 4 modules.
    const symbol = createQr(challenge.qrUri, { errorCorrectionLevel: "M" }).modules;
    const scale = 208 / (symbol.size + 8);
    const dark = (x: number, y: number) => image.data[(Math.floor(y) * 208 + Math.floor(x)) * 4] === 0;
    const drawn: boolean[] = [];
    const expected: boolean[] = [];
    for (let row = -4; row < symbol.size + 4; row += 1) {
      for (let col = -4; col < symbol.size + 4; col += 1) {
        drawn.push(dark((col + 4.5) * scale, (row + 4.5) * scale));
        const inside = row >= 0 && col >= 0 && row < symbol.size && col < symbol.size;
        expected.push(inside && symbol.data[row * symbol.size + col] === 1);
      }
    }
    assert.deepStrictEqual(drawn, expected);
    const other = createQr(challenge.qrUri, { errorCorrectionLevel: "L" }).modules;
    assert.notDeepStrictEqual([...other.data], [...symbol.data], "levels L and M give the same symbol");
    await close(win);
  });

  test("an auth event during the start-up fetch: the fetched snapshot is dropped", async () => {
    const answer = new Gate();
    const win = await openAuth({
      waitForInit: false,
      script: (b) =>
        b.reply("get_auth_state", async () => {
          await answer.opened;
          return pending("dropped");
        }),
    });
    await win.backend.waitForCalls((calls) => calls.some((c) => c.command === "get_auth_state"));
    await win.backend.emit("auth://state", k_signed_in);
    answer.open();
    await until(async () => (await mountState(win.page)).initCompleted);
    assert.deepStrictEqual(await waitForPanel(win, { state: "signed_in" }), {
      ...(await panel(win.page)),
      status: "Desktop access verified",
      pairingHidden: true,
      regenerate: null,
      connect: false,
      compact: true,
      logout: true,
      remaining: "Connected",
      summary: "",
    });
    assert.deepStrictEqual(commands(win.backend), ["get_auth_state", "set_controls_mode(false)"]);
    assert.deepStrictEqual((await mountState(win.page)).gateCalls, [true]);
    await close(win);
  });

  test("an event during begin_auth_login: its answer is dropped and a fresh state is shown; ticks while busy render nothing", async () => {
    const announced = pending("ev", 10_000);
    const answered = pending("answer");
    const answer = new Gate();
    const win = await openAuth({
      qr: "counted",
      script: (b) => {
        b.reply("get_auth_state", replies([k_signed_out, announced]));
        b.reply("begin_auth_login", async () => {
          await b.emit("auth://state", announced);
          await answer.opened;
          return answered;
        });
      },
    });
    await waitForPanel(win, { state: "pending", countdown: "Expires in 10 sec", busy: "true" });
    await win.page.clock.runFor(3_000);
    assert.equal((await panel(win.page)).countdown, "Expires in 10 sec");
    answer.open();
    await waitForPanel(win, { busy: "false", countdown: "Expires in 7 sec" });
    await waitForQr(win, announced.qrUri);
    assert.deepStrictEqual((await mountState(win.page)).draws, [announced.qrUri]);
    assert.deepStrictEqual(commands(win.backend).filter((c) => c === "get_auth_state" || c === "begin_auth_login"), [
      "get_auth_state",
      "begin_auth_login",
      "get_auth_state",
    ]);
    await close(win);
  });

  test("approval by event: one compact call, and none for a repeated signed-in state", async () => {
    const win = await openAuth({ script: (b) => b.reply("get_auth_state", () => pending("ap")) });
    await waitForPanel(win, { state: "pending" });
    await win.backend.emit("auth://state", k_signed_in);
    await waitForPanel(win, { state: "signed_in", remaining: "Connected", countdown: "", code: "", canvas: "0x0" });
    await win.backend.emit("auth://state", k_signed_in);
    await win.backend.emit("auth://state", { ...k_signed_in, accountDisplay: null });
    await until(async () => renderLines(win.backend).filter((l) => l.startsWith("phase=after status=signed_in")).length === 3);
    assert.deepStrictEqual(commands(win.backend), ["get_auth_state", "set_controls_mode(true)", "set_controls_mode(false)"]);
    assert.deepStrictEqual((await mountState(win.page)).gateCalls, [false, true, true, true]);
    await close(win);
  });

  for (const settingsOpen of [false, true]) {
    test(`signed in at start with the settings ${settingsOpen ? "open: no compact call" : "closed: one compact call"}`, async () => {
      const win = await openAuth({ settingsOpen, script: (b) => b.reply("get_auth_state", () => k_signed_in) });
      await waitForPanel(win, { state: "signed_in" });
      assert.deepStrictEqual(commands(win.backend), settingsOpen ? ["get_auth_state"] : ["get_auth_state", "set_controls_mode(false)"]);
      assert.deepStrictEqual((await mountState(win.page)).gateCalls, [true]);
      await close(win);
    });
  }

  test("every state that is not signed in asks for the expanded window, repeated ones too", async () => {
    const failed: DeviceAuthState = { status: "failed", code: "x", message: "Try later" };
    const win = await openAuth({ script: (b) => b.reply("get_auth_state", () => failed) });
    await waitForPanel(win, { state: "failed", error: "Try later" });
    const challenge = pending("rp");
    for (const state of [failed, failed, challenge, challenge]) await win.backend.emit("auth://state", state);
    await until(async () => renderLines(win.backend).filter((l) => l.startsWith("phase=after")).length === 5);
    assert.deepStrictEqual(commands(win.backend), ["get_auth_state", ...Array(5).fill("set_controls_mode(true)")]);
    await close(win);
  });
});

describe("the challenge's countdown and regeneration", () => {
  test("counts down, regenerates once at expiry, and an expired challenge sent again stays expired", async () => {
    const first = pending("cd", 10_000);
    const second = pending("cd2", 30_000);
    const win = await openAuth({
      qr: "counted",
      script: (b) => {
        b.reply("get_auth_state", () => first);
        b.reply("cancel_auth_login", () => k_signed_out);
        b.reply("begin_auth_login", replies([first, second]));
      },
    });
    await waitForPanel(win, { countdown: "Expires in 10 sec" });
    await win.page.clock.runFor(8_500);
    assert.equal((await panel(win.page)).countdown, "Expires in 2 sec");
    await win.page.clock.runFor(1_499);
    assert.equal((await panel(win.page)).countdown, "Expires in 1 sec");
    assert.equal(count(win.backend, "begin_auth_login"), 0);
    await win.page.clock.runFor(1);
    // The expiry instant: cancel, the expanded window, begin, which answers the same challenge.
    await win.backend.waitForCalls(() => count(win.backend, "begin_auth_login") === 1);
    await waitForPanel(win, { state: "pending", busy: "false", countdown: "Code expired", code: "CDX7 K2M9" });
    await win.page.clock.runFor(5_000);
    assert.equal((await panel(win.page)).countdown, "Code expired");
    assert.deepStrictEqual(commands(win.backend), [
      "get_auth_state",
      "set_controls_mode(true)",
      "cancel_auth_login",
      "set_controls_mode(true)",
      "begin_auth_login",
      "set_controls_mode(true)",
    ]);
    // The user's Regenerate still works: the next challenge, counted down and replaced once more.
    await win.page.click("#btn-auth-regenerate");
    await waitForPanel(win, { busy: "false", countdown: "Expires in 15 sec" });
    await win.page.clock.runFor(15_000);
    await win.backend.waitForCalls(() => count(win.backend, "begin_auth_login") === 3);
    assert.equal(count(win.backend, "cancel_auth_login"), 3);
    await win.page.clock.runFor(5_000);
    assert.equal(count(win.backend, "begin_auth_login"), 3);
    assert.deepStrictEqual((await mountState(win.page)).draws, [first.qrUri, first.qrUri, second.qrUri, second.qrUri]);
    await close(win);
  });

  for (const expiresAt of [new Date(k_t0 - 60_000).toISOString(), "not a time"]) {
    test(`a challenge that expires ${JSON.stringify(expiresAt)}: "Code expired" at once, one regenerate at the first free tick`, async () => {
      const expired = { ...pending("ex"), expiresAt };
      const fresh = pending("fr");
      const win = await openAuth({
        script: (b) => {
          b.reply("get_auth_state", () => k_signed_out);
          b.reply("cancel_auth_login", () => k_signed_out);
          b.reply("begin_auth_login", replies([expired, fresh]));
        },
      });
      // The answer of the automatic begin is shown while that action still runs.
      await waitForPanel(win, { state: "pending", countdown: "Code expired", busy: "false" });
      assert.equal(count(win.backend, "cancel_auth_login"), 0);
      await win.page.clock.runFor(250);
      await waitForPanel(win, { countdown: "Expires in 600 sec", busy: "false" });
      await waitForQr(win, fresh.qrUri);
      assert.deepStrictEqual(
        commands(win.backend).filter((c) => c !== "set_controls_mode(true)"),
        ["get_auth_state", "begin_auth_login", "cancel_auth_login", "begin_auth_login"],
      );
      await close(win);
    });
  }

  // The panel is drawn again at every tick, four a second, for as long as a code waits (up to
  // ten minutes). Each change of the page makes the web view lay out and recompose the window,
  // so what a tick writes must be what the user sees change: the countdown's text and the live
  // dot's step, once a second each, and nothing else (no rewrite of the same texts or
  // attributes, no new drawing of the QR code).
  test("while a code waits, the page changes only as often as its countdown and live dot do", async () => {
    const challenge = pending("mu");
    const win = await openAuth({ qr: "counted", script: (b) => b.reply("get_auth_state", () => challenge) });
    await waitForQr(win, challenge.qrUri);
    await waitForPanel(win, { countdown: "Expires in 600 sec", busy: "false" });
    await win.page.evaluate(() => {
      const seen: string[] = [];
      const name = (node: Node) => {
        const element = node instanceof Element ? node : node.parentElement;
        return element?.id || element?.className || element?.tagName.toLowerCase() || "?";
      };
      const observer = new MutationObserver((records) => {
        for (const r of records) {
          seen.push(r.type === "attributes" ? `${name(r.target)} @${r.attributeName ?? ""}` : `${name(r.target)} ${r.type}`);
        }
      });
      observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      (window as unknown as { __changes: () => string[] }).__changes = () => {
        for (const r of observer.takeRecords()) {
          seen.push(r.type === "attributes" ? `${name(r.target)} @${r.attributeName ?? ""}` : `${name(r.target)} ${r.type}`);
        }
        return seen.splice(0);
      };
    });
    const changes = () => win.page.evaluate(() => (window as unknown as { __changes: () => string[] }).__changes());
    const tally = (list: string[]) => {
      const out: Record<string, number> = {};
      for (const change of list) out[change] = (out[change] ?? 0) + 1;
      return out;
    };
    // Three ticks within the countdown's first second: nothing changes.
    await win.page.clock.runFor(750);
    assert.deepStrictEqual(await changes(), []);
    // Ten seconds, forty ticks: ten countdown texts and ten steps of the dot, each with its tick.
    const steps: Array<{ countdown: string; dot: string | null }> = [];
    const all: string[] = [];
    for (let second = 1; second <= 10; second += 1) {
      await win.page.clock.runFor(1_000);
      all.push(...(await changes()));
      steps.push(
        await win.page.evaluate(() => ({
          countdown: document.getElementById("auth-countdown")?.textContent ?? "",
          dot: document.getElementById("auth-panel")?.getAttribute("data-live-dot") ?? null,
        })),
      );
    }
    assert.deepStrictEqual(tally(all), { "auth-countdown childList": 10, "auth-panel @data-live-dot": 10 });
    assert.deepStrictEqual(
      steps,
      Array.from({ length: 10 }, (_, at) => ({
        countdown: `Expires in ${599 - at} sec`,
        dot: (599 - at) % 2 === 1 ? "dim" : "bright",
      })),
    );
    assert.deepStrictEqual((await mountState(win.page)).draws, [challenge.qrUri]);
    await close(win);
  });

  test("the same challenge twice: one drawing, code and countdown rewritten", async () => {
    const challenge = pending("tw");
    const win = await openAuth({ qr: "counted", script: (b) => b.reply("get_auth_state", () => challenge) });
    await waitForQr(win, challenge.qrUri);
    await win.page.clock.runFor(100_000);
    await win.backend.emit("auth://state", { ...challenge, manualCode: "ZZZZ99991" });
    await waitForPanel(win, { code: "ZZZZ 9999 1", countdown: "Expires in 500 sec" });
    assert.deepStrictEqual((await mountState(win.page)).draws, [challenge.qrUri]);
    assert.equal(await decodedQr(win.page), challenge.qrUri);
    await close(win);
  });

  test("two challenges in quick succession: the first drawing ends by clearing, only the second stays", async () => {
    const first = pending("s1");
    const second = pending("s2");
    const win = await openAuth({ qr: "gated", script: (b) => b.reply("get_auth_state", () => first) });
    await until(async () => (await mountState(win.page)).heldDrawings === 1);
    await win.backend.emit("auth://state", second);
    await waitForPanel(win, { code: "S2X7 K2M9" });
    await win.page.evaluate(() => (window as unknown as { __authMount: { releaseDrawing(): void } }).__authMount.releaseDrawing());
    await until(async () => (await mountState(win.page)).heldDrawings === 1);
    assert.equal((await panel(win.page)).canvas, "0x0");
    await win.page.evaluate(() => (window as unknown as { __authMount: { releaseDrawing(): void } }).__authMount.releaseDrawing());
    await waitForQr(win, second.qrUri);
    assert.deepStrictEqual((await mountState(win.page)).draws, [first.qrUri, second.qrUri]);
    await win.backend.emit("auth://state", second);
    await until(async () => renderLines(win.backend).filter((l) => l.startsWith("phase=after")).length === 3);
    assert.ok(renderLines(win.backend).at(-1)?.endsWith("canvas=208x208 qr=success"));
    await close(win);
  });

  test("Regenerate while pending: cancel, the expanded window, begin; a failing cancel is ignored", async () => {
    const first = pending("rg");
    const second = pending("rg2");
    const win = await openAuth({
      script: (b) => {
        b.reply("get_auth_state", () => first);
        b.reply("cancel_auth_login", () => {
          throw new CommandFailure(k_unavailable);
        });
        b.reply("begin_auth_login", () => second);
      },
    });
    await waitForQr(win, first.qrUri);
    await win.page.click("#btn-auth-regenerate");
    await waitForPanel(win, { code: "RG2X 7K2M", busy: "false", error: "" });
    await waitForQr(win, second.qrUri);
    assert.deepStrictEqual(commands(win.backend), [
      "get_auth_state",
      "set_controls_mode(true)",
      "cancel_auth_login",
      "set_controls_mode(true)",
      "begin_auth_login",
      "set_controls_mode(true)",
    ]);
    await close(win);
  });

  test("a QR code that cannot be drawn: the message stays while the challenge is shown; code and countdown work", async () => {
    const challenge = pending("qf", 20_000);
    const win = await openAuth({ qr: "failing", script: (b) => b.reply("get_auth_state", () => challenge) });
    await waitForPanel(win, { error: k_qr_unavailable, code: "QFX7 K2M9", countdown: "Expires in 20 sec" });
    await win.page.clock.runFor(5_000);
    await waitForPanel(win, { error: k_qr_unavailable, countdown: "Expires in 15 sec" });
    await win.backend.emit("auth://state", challenge);
    await until(async () => renderLines(win.backend).filter((l) => l.startsWith("phase=after")).length === 2);
    await waitForPanel(win, { error: k_qr_unavailable });
    assert.ok(renderLines(win.backend).at(-1)?.endsWith("canvas=0x0 qr=failure"));
    await close(win);
  });
});
