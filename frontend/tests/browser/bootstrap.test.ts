import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { CommandFailure, FakeBackend, Gate } from "./fake_backend.ts";
import { builtFrontEnd } from "./page_host.ts";
import {
  beforeUnloadListeners,
  mountCompleted,
  openWindow,
  waitForError,
  type PageWindow,
} from "./page_window.ts";
import { useBrowserAndHost } from "./suite_context.ts";

const suite = useBrowserAndHost(async () => builtFrontEnd(), true);

function kindOf(win: PageWindow): Promise<string | null> {
  return win.page.getAttribute("html", "data-window-kind");
}

describe("the bootstrap mounts the page its window's label selects", () => {
  const cases = [
    { label: "overlay", page: "index.html", kind: "overlay" },
    { label: "controls", page: "controls.html", kind: "controls" },
    { label: "audio", page: "audio.html", kind: "audio" },
    // A window the grants do not name gets the overlay page too; the shell refuses it the event
    // subscriptions, and the overlay's mount ends with that refusal.
    { label: "preview", page: "index.html", kind: "overlay", refused: "plugin:event|listen" },
  ];
  for (const c of cases) {
    test(`window "${c.label}" on ${c.page} is a ${c.kind} page`, async () => {
      const backend = new FakeBackend();
      const win = await openWindow(suite.browser, backend, c.label, `${suite.origin}/${c.page}`);
      if (c.kind === "audio") {
        await backend.waitForCalls((calls) => calls.some((x) => x.command === "register_audio_player"));
      } else if (c.refused !== undefined) {
        await backend.waitForCalls((calls) => calls.some((x) => x.command === c.refused && x.refused));
        await new Promise<void>((wake) => (win.errors.length > 0 ? wake() : win.onError.push(wake)));
        // The refusal is a text, which the page reports as it is (Playwright's report of a thrown
        // text loses its start, so only the end is compared).
        assert.equal(win.errors.length, 1);
        assert.match(win.errors[0]!, /listen not allowed on window preview$/);
        assert.equal(await beforeUnloadListeners(win.page), 0);
      } else {
        await mountCompleted(win.page);
      }
      assert.equal(await kindOf(win), c.kind);
      if (c.refused === undefined) assert.deepStrictEqual(win.errors, []);
      await win.page.context().close();
    });
  }
});

describe("diagnostics the window may not send", () => {
  for (const [label, page] of [["overlay", "index.html"], ["audio", "audio.html"]] as const) {
    test(`are refused on the ${label} page, which still mounts`, async () => {
      const backend = new FakeBackend();
      const win = await openWindow(suite.browser, backend, label, `${suite.origin}/${page}`);
      if (label === "audio") {
        await backend.waitForCalls((calls) => calls.some((x) => x.command === "register_audio_player"));
      } else {
        await mountCompleted(win.page);
      }
      const diagnostics = backend.callsOf(label, "diagnostic_log");
      assert.deepStrictEqual(
        diagnostics.map((c) => [c.args["scope"], c.args["message"], c.refused]),
        [
          ["frontend", `window=${label} bootstrap readyState=interactive`, true],
          ["frontend", `window=${label} window shell mounted`, true],
        ],
      );
      assert.deepStrictEqual(win.errors, []);
      await win.page.context().close();
    });
  }

  test("the audio page registers one playback channel that the back end can reach", async () => {
    const backend = new FakeBackend();
    const win = await openWindow(suite.browser, backend, "audio", `${suite.origin}/audio.html`);
    await backend.waitForCalls((calls) => calls.some((x) => x.command === "register_audio_player"));
    const registrations = backend.callsOf("audio", "register_audio_player");
    assert.equal(registrations.length, 1);
    const reference = registrations[0]!.args["channel"];
    assert.deepStrictEqual(Object.keys(reference as object), ["__quilloraChannel"]);
    await backend.sendOnChannel(win.page, reference, { action: "stop" });
    // The audio page subscribes to nothing; all it gets comes over the channel.
    assert.deepStrictEqual(backend.callsOf("audio", "plugin:event|listen"), []);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});

describe("the audio page's registration", () => {
  test("a failed registration ends the bootstrap with that failure", async () => {
    const backend = new FakeBackend();
    backend.reply("register_audio_player", () => {
      throw new CommandFailure("the audio player bridge is gone");
    });
    const win = await openWindow(suite.browser, backend, "audio", `${suite.origin}/audio.html`);
    await waitForError(win, "the audio player bridge is gone");
    assert.equal(backend.callsOf("audio", "register_audio_player").length, 1);
    await win.page.context().close();
  });
});

describe("the controls page", () => {
  test("waits for its first diagnostic before it marks and mounts the page", async () => {
    const backend = new FakeBackend();
    const held = new Gate();
    backend.reply("diagnostic_log", async (call) => {
      if (String(call.args["message"]).includes("bootstrap readyState=")) await held.opened;
      return null;
    });
    const win = await openWindow(suite.browser, backend, "controls", `${suite.origin}/controls.html`);
    await backend.waitForCalls((calls) => calls.length > 0);
    // Nothing after that step may have happened while its answer is held back.
    assert.equal(await kindOf(win), null);
    assert.deepStrictEqual(backend.diagnosticsOf("controls"), [
      "window=controls bootstrap readyState=interactive",
    ]);
    held.open();
    await mountCompleted(win.page);
    const frontend = () =>
      backend
        .callsOf("controls", "diagnostic_log")
        .filter((c) => c.args["scope"] === "frontend")
        .map((c) => String(c.args["message"]));
    await backend.waitForCalls(() => frontend().length >= 4);
    assert.equal(await kindOf(win), "controls");
    // The bootstrap's own lines; the mount in between writes under scopes of its own.
    assert.deepStrictEqual(frontend(), [
      "window=controls bootstrap readyState=interactive",
      "window=controls window shell mounted",
      "window=controls controls root present=true",
      "window=controls controls mounted",
    ]);
    assert.ok(backend.callsOf("controls").every((c) => !c.refused));
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});

describe("a page without its root element", () => {
  const cases = [
    {
      label: "controls",
      page: "index.html",
      diagnostics: [
        "window=controls bootstrap readyState=interactive",
        "window=controls window shell mounted",
        "window=controls controls root present=false",
      ],
      error: "Controls root is missing",
    },
    {
      label: "overlay",
      page: "controls.html",
      diagnostics: [
        "window=overlay bootstrap readyState=interactive",
        "window=overlay window shell mounted",
      ],
      error: "Overlay root is missing",
    },
  ];
  for (const c of cases) {
    test(`"${c.label}" on ${c.page} ends with "${c.error}" and mounts nothing`, async () => {
      const backend = new FakeBackend();
      const win = await openWindow(suite.browser, backend, c.label, `${suite.origin}/${c.page}`);
      await waitForError(win, c.error);
      assert.deepStrictEqual(backend.diagnosticsOf(c.label), c.diagnostics);
      assert.equal(await beforeUnloadListeners(win.page), 0);
      await win.page.context().close();
    });
  }
});
