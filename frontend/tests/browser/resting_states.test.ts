import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import { CommandFailure, FakeBackend } from "./fake_backend.ts";
import {
  k_failure,
  k_pending,
  k_signed_in,
  k_signed_out,
  settle,
  signedInBackend,
  useControlsSuite,
  waitForDiagnostic,
  type ControlsWindow,
} from "./controls_app_page.ts";
import { mountCompleted, openWindow } from "./page_window.ts";

// Every state a window can rest in, in Chromium over the built pages: an endless animation there
// makes the web view recompose the window (its backdrop blurs included) at every frame, for
// nothing. WebKitGTK paints in software on machines without a GPU, where that costs a core.
const { suite, openControls } = useControlsSuite();

// The controls window's two sizes at 1280 x 800: the work area less its 12 px strip, and the bar.
const k_expanded = { width: 1280, height: 788 };
const k_compact = { width: 720, height: 72 };

interface RunningAnimation {
  name: string;
  target: string;
}

// The animations that run and never end, with the element each one moves.
function endlessAnimations(page: Page): Promise<RunningAnimation[]> {
  return page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === "running" && a.effect?.getComputedTiming().iterations === Infinity)
      .map((a) => {
        const target = (a.effect as KeyframeEffect | null)?.target;
        return {
          name: (a as CSSAnimation).animationName ?? "",
          target: target ? `${target.tagName.toLowerCase()}#${target.id}.${[...target.classList].join(".")}` : "",
        };
      }),
  );
}

// A back end on which the desktop cannot sign in: the sign-in panel rests on its failed state.
function failedBackend(): FakeBackend {
  const backend = signedInBackend();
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
  await win.page.click("#btn-settings");
  await win.page.waitForSelector("#settings-overlay.visible");
}

describe("no endless animation in a resting state", () => {
  interface RestCase {
    name: string;
    backend: () => FakeBackend;
    size: { width: number; height: number };
    // Brings the page to the state; the mount and its start-ups have completed.
    reach?: (win: ControlsWindow, backend: FakeBackend) => Promise<void>;
    state: string;
  }
  // Signed out after the user's own Log out: the one signed-out state that starts no pairing.
  const logOut = async (win: ControlsWindow, backend: FakeBackend) => {
    backend.reply("logout_device", () => k_signed_out);
    await win.page.setViewportSize(k_expanded);
    await win.page.click("#btn-auth-logout");
    await win.page.click("#btn-logout-confirm");
    await win.page.waitForSelector('#auth-panel[data-auth-state="signed_out"]');
    await settle(win.page);
  };
  const cases: RestCase[] = [
    { name: "sign-in failed, expanded", backend: failedBackend, size: k_expanded, state: "failed" },
    { name: "sign-in failed, compact", backend: failedBackend, size: k_compact, state: "failed" },
    { name: "signed out, expanded", backend: signedInBackend, size: k_expanded, reach: logOut, state: "signed_out" },
    { name: "signed out, compact", backend: signedInBackend, size: k_compact, reach: logOut, state: "signed_out" },
    { name: "signed-in bar idle", backend: signedInBackend, size: k_compact, state: "signed_in" },
    { name: "settings open", backend: signedInBackend, size: k_expanded, reach: openSettings, state: "signed_in" },
    {
      name: "settings open over a failed sign-in",
      backend: failedBackend,
      size: k_expanded,
      reach: openSettings,
      state: "failed",
    },
  ];
  for (const c of cases) {
    test(`the controls window: ${c.name}`, async () => {
      const backend = c.backend();
      const win = await openSettled(backend);
      await c.reach?.(win, backend);
      await win.page.setViewportSize(c.size);
      await settle(win.page);
      assert.equal(await win.page.getAttribute("#auth-panel", "data-auth-state"), c.state);
      assert.deepStrictEqual(await endlessAnimations(win.page), []);
      assert.deepStrictEqual(win.errors, []);
      await win.page.context().close();
    });
  }

  test("the overlay with three lines shown", async () => {
    const backend = new FakeBackend();
    const win = await openWindow(suite.browser, backend, "overlay", `${suite.origin}/index.html`);
    await mountCompleted(win.page);
    for (const id of ["1", "2", "3"]) {
      await backend.emit("subtitle://update", {
        id,
        originalText: `original ${id}`,
        translatedText: `translated ${id}`,
        sourceLang: "en",
        targetLang: "ko",
        timestamp: 1,
        isFinal: true,
        tts: null,
      });
    }
    await win.page.waitForFunction(() => document.querySelectorAll(".subtitle-line").length === 3);
    assert.deepStrictEqual(await endlessAnimations(win.page), []);
    await win.page.context().close();
  });

  test("the audio window", async () => {
    const backend = new FakeBackend();
    const win = await openWindow(suite.browser, backend, "audio", `${suite.origin}/audio.html`);
    await backend.waitForCalls((calls) => calls.some((c) => c.command === "register_audio_player"));
    assert.deepStrictEqual(await endlessAnimations(win.page), []);
    await win.page.context().close();
  });
});

// Counts the runs of the page's own timer callbacks (setTimeout and setInterval). Installed after
// Playwright's clock, it wraps the clock's timers, so that the count follows the clock.
function countTimerRuns(): void {
  const w = window as unknown as { __timerRuns: number } & Record<string, unknown>;
  w.__timerRuns = 0;
  for (const name of ["setTimeout", "setInterval"]) {
    const original = (w[name] as (...args: unknown[]) => number).bind(window);
    w[name] = (handler: unknown, ...rest: unknown[]) =>
      original(
        typeof handler === "function"
          ? (...args: unknown[]) => {
              w.__timerRuns += 1;
              (handler as (...a: unknown[]) => void)(...args);
            }
          : handler,
        ...rest,
      );
  }
}

function timerRuns(page: Page): Promise<number> {
  return page.evaluate(() => (window as unknown as { __timerRuns: number }).__timerRuns);
}

// The page wakes on its own only for what can change what it shows: with no line that can leave
// by time no timer runs, and final lines cost one run when they leave, on time.
test("the overlay runs no timer while no line can leave, and one when lines leave", async () => {
  const start = new Date("2026-03-01T08:00:00Z").getTime();
  const backend = new FakeBackend();
  const win = await openWindow(suite.browser, backend, "overlay", `${suite.origin}/index.html`, {
    beforeLoad: async (page) => {
      await page.clock.install({ time: start });
      await page.addInitScript(countTimerRuns);
    },
  });
  await mountCompleted(win.page);
  await win.page.clock.pauseAt(start + 60_000);
  const runsBefore = await timerRuns(win.page);
  const emit = (id: string, isFinal: boolean) =>
    backend.emit("subtitle://update", {
      id,
      originalText: `original ${id}`,
      translatedText: `translated ${id}`,
      sourceLang: "en",
      targetLang: "ko",
      timestamp: 1,
      isFinal,
      tts: null,
    });
  const ids = () =>
    win.page.$$eval("#subtitle-content > *", (els) => els.map((el) => el.getAttribute("data-subtitle-id")));

  await win.page.clock.runFor(10 * 60_000);
  assert.equal((await timerRuns(win.page)) - runsBefore, 0, "an empty overlay");
  await emit("partial", false);
  await win.page.clock.runFor(10 * 60_000);
  assert.equal((await timerRuns(win.page)) - runsBefore, 0, "a partial line only");

  for (const id of ["1", "2", "3"]) await emit(id, true);
  await win.page.clock.runFor(14_999);
  assert.deepStrictEqual(await ids(), ["partial", "1", "2", "3"]);
  assert.equal((await timerRuns(win.page)) - runsBefore, 0, "final lines before they leave");
  await win.page.clock.runFor(1);
  assert.deepStrictEqual(await ids(), ["partial"]);
  await win.page.clock.runFor(10 * 60_000);
  assert.equal((await timerRuns(win.page)) - runsBefore, 1, "final lines that left");
  assert.deepStrictEqual(win.errors, []);
  await win.page.context().close();
});

describe("the endless animations that mean something", () => {
  // A code may wait ten minutes for the phone: the live dot shows it is live by steps that the
  // countdown's tick sets, and no animation runs between them, endless or not.
  test("while a code waits for approval nothing animates: the live dot steps with the countdown", async () => {
    const backend = signedInBackend();
    backend.reply("get_auth_state", () => k_pending);
    const win = await openSettled(backend);
    await win.page.waitForSelector('#auth-panel[data-auth-state="pending"]');
    await settle(win.page);
    const running = () =>
      win.page.evaluate(() =>
        document
          .getAnimations()
          .filter((a) => a.playState === "running")
          .map((a) => (a as CSSAnimation).animationName ?? "a script's animation"),
      );
    assert.deepStrictEqual(await running(), []);
    // Sets the step and reads the dot's look in one turn of the page, so that the countdown's
    // own tick cannot set another step in between.
    const stepLook = (value: string) =>
      win.page.$eval(
        "#auth-panel",
        (el, v) => {
          el.setAttribute("data-live-dot", v);
          const style = getComputedStyle(el.querySelector(".auth-live-dot") as Element);
          return { opacity: style.opacity, transform: style.transform };
        },
        value,
      );
    assert.deepStrictEqual(await stepLook("dim"), {
      opacity: "0.45",
      transform: "matrix(0.8, 0, 0, 0.8, 0, 0)",
    });
    assert.deepStrictEqual(await running(), []);
    assert.deepStrictEqual(await stepLook("bright"), { opacity: "1", transform: "none" });
    await backend.emit("auth://state", k_signed_in);
    await win.page.waitForSelector('#auth-panel[data-auth-state="signed_in"]', { state: "attached" });
    assert.equal(await win.page.getAttribute("#auth-panel", "data-live-dot"), null);
    assert.deepStrictEqual(await endlessAnimations(win.page), []);
    await win.page.context().close();
  });

  test("the gauge moves only in the phases of a session's lease, on a layer of its own", async () => {
    const backend = signedInBackend();
    const win = await openSettled(backend);
    const expected = [
      { phase: "stopped", name: [] as string[], layer: "auto" },
      // An active lease pulses a few times, then rests: nothing endless while a session runs.
      { phase: "active", name: [] as string[], layer: "transform" },
      { phase: "recovering", name: ["usage-turn"], layer: "transform" },
      { phase: "exhausted", name: [], layer: "auto" },
    ];
    for (const e of expected) {
      await backend.emit("usage://state", { phase: e.phase, billableSeconds: 0, remainingSeconds: 600 });
      await win.page.waitForSelector(`#usage-status[data-usage-phase="${e.phase}"]`);
      const running = (await endlessAnimations(win.page)).map((a) => a.name);
      assert.deepStrictEqual(running, e.name, e.phase);
      assert.equal(await win.page.$eval("#usage-status", (el) => getComputedStyle(el).willChange), e.layer, e.phase);
      if (e.phase === "active") {
        // It still shows that the lease turned active: a pulse of a few rounds.
        const pulses = await win.page.evaluate(() =>
          document
            .getAnimations()
            .filter((a) => (a as CSSAnimation).animationName === "usage-pulse")
            .map((a) => a.effect?.getComputedTiming().iterations),
        );
        assert.deepStrictEqual(pulses, [3]);
      }
    }
    await win.page.context().close();
  });

  test("reduced motion stops them all", async () => {
    const backend = signedInBackend();
    backend.reply("get_auth_state", () => k_pending);
    const win = await openControls(backend, false);
    await win.page.emulateMedia({ reducedMotion: "reduce" });
    await mountCompleted(win.page);
    await win.page.waitForSelector('#auth-panel[data-auth-state="pending"]');
    await backend.emit("usage://state", { phase: "active", billableSeconds: 0, remainingSeconds: 600 });
    await win.page.waitForSelector('#usage-status[data-usage-phase="active"]');
    assert.deepStrictEqual(await endlessAnimations(win.page), []);
    await win.page.context().close();
  });
});
