import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { diagnostics, signedInBackend, useControlsSuite } from "./controls_app_page.ts";
import { beforeUnloadListeners, openWindow, waitForError } from "./page_window.ts";

// The controls page as the program ships it, in Chromium with the pages' policy and a scripted
// back end: a mount over markup that lacks what one of its areas needs.
const { suite } = useControlsSuite();

// Removes the element with this id as soon as the parser adds it, before the page's script runs.
function removeOnArrival(id: string): void {
  new MutationObserver(() => document.getElementById(id)?.remove()).observe(document, {
    childList: true,
    subtree: true,
  });
}


describe("the controls page with incomplete markup", () => {
  const incomplete = [
    { id: "settings-overlay", error: "Controls settings markup is incomplete" },
    { id: "settings-lang-b", error: "Missing settings control: #settings-lang-b" },
    { id: "usage-status", error: "Missing usage element: #usage-status" },
    { id: "stt-toggle", error: "Missing session element: #stt-toggle" },
    { id: "auth-qr", error: "Missing auth element: #auth-qr" },
  ];
  for (const c of incomplete) {
    test(`without #${c.id} the mount fails with "${c.error}" and starts nothing`, async () => {
      const backend = signedInBackend();
      const win = await openWindow(suite.browser, backend, "controls", `${suite.origin}/controls.html`, {
        beforeLoad: async (page) => {
          await page.addInitScript(removeOnArrival, c.id);
        },
      });
      await waitForError(win, c.error);
      assert.deepStrictEqual(diagnostics(backend), ["mount started"]);
      assert.deepStrictEqual(
        backend.callsOf("controls").filter((call) => call.command !== "diagnostic_log"),
        [],
      );
      assert.equal(await beforeUnloadListeners(win.page), 0);
      await win.page.context().close();
    });
  }
});

