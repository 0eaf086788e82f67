import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { SubtitleUpdate } from "../../src/bootstrap/payload_types.ts";
import { SubtitleStore } from "../../src/overlay/subtitle_store.ts";

function line(id: string, isFinal: boolean, text = `text ${id}`): SubtitleUpdate {
  return {
    id,
    originalText: `original ${id}`,
    translatedText: text,
    sourceLang: "en",
    targetLang: "ko",
    timestamp: 0,
    isFinal,
    tts: null,
  };
}

function storeAt(start: number) {
  const clock = { now: start };
  return { clock, store: new SubtitleStore(() => clock.now) };
}

const ids = (store: SubtitleStore) => store.history().map((u) => u.id);

describe("the line store keeps at most six lines", () => {
  for (const oldestIsFinal of [true, false]) {
    test(`a seventh id removes the oldest line (${oldestIsFinal ? "final" : "partial"})`, () => {
      const { store } = storeAt(1000);
      store.apply(line("a", oldestIsFinal));
      for (const id of ["b", "c", "d", "e", "f"]) store.apply(line(id, id === "c"));
      assert.deepStrictEqual(ids(store), ["a", "b", "c", "d", "e", "f"]);
      store.apply(line("g", false));
      assert.deepStrictEqual(ids(store), ["b", "c", "d", "e", "f", "g"]);
    });
  }

  test("a re-sent id moves its line to the newest place with its new texts", () => {
    const { store } = storeAt(0);
    for (const id of ["a", "b", "c"]) store.apply(line(id, false));
    store.apply(line("a", false, "changed"));
    assert.deepStrictEqual(ids(store), ["b", "c", "a"]);
    assert.equal(store.history()[2]!.translatedText, "changed");
  });

  test("ids are compared as exact texts", () => {
    const { store } = storeAt(0);
    for (const id of ["a", "A", " a", "a "]) store.apply(line(id, false));
    assert.deepStrictEqual(ids(store), ["a", "A", " a", "a "]);
  });
});

describe("expiry", () => {
  test("a final line leaves 15 s after its last update, not before", () => {
    const { clock, store } = storeAt(50_000);
    store.apply(line("final", true));
    store.expire(64_999);
    assert.deepStrictEqual(ids(store), ["final"]);
    store.expire(65_000);
    clock.now = 65_000;
    assert.deepStrictEqual(ids(store), []);
  });

  test("history expires at the clock's time", () => {
    const { clock, store } = storeAt(0);
    store.apply(line("final", true));
    clock.now = 14_999;
    assert.deepStrictEqual(ids(store), ["final"]);
    clock.now = 15_000;
    assert.deepStrictEqual(ids(store), []);
  });

  test("a partial line never leaves by time", () => {
    const { clock, store } = storeAt(0);
    store.apply(line("partial", false));
    clock.now = 10 * 24 * 3600 * 1000;
    store.expire();
    assert.deepStrictEqual(ids(store), ["partial"]);
  });

  test("a partial line that becomes final expires 15 s from the final update", () => {
    const { clock, store } = storeAt(0);
    store.apply(line("x", false));
    clock.now = 40_000;
    store.apply(line("x", true));
    clock.now = 54_999;
    assert.deepStrictEqual(ids(store), ["x"]);
    clock.now = 55_000;
    assert.deepStrictEqual(ids(store), []);
  });

  test("a final line re-sent restarts its expiry; re-sent partial it no longer expires", () => {
    const { clock, store } = storeAt(0);
    store.apply(line("again", true));
    store.apply(line("partial-again", true));
    clock.now = 10_000;
    store.apply(line("again", true));
    store.apply(line("partial-again", false));
    clock.now = 15_000;
    assert.deepStrictEqual(ids(store), ["again", "partial-again"]);
    clock.now = 25_000;
    assert.deepStrictEqual(ids(store), ["partial-again"]);
    clock.now = 1_000_000;
    assert.deepStrictEqual(ids(store), ["partial-again"]);
  });

  // What the overlay's one expiry timer waits for: the earliest kept final line, counted from
  // its last update; nothing while no kept line can leave by time.
  test("the time until the next expiry follows the kept final lines", () => {
    const { clock, store } = storeAt(0);
    assert.equal(store.msUntilNextExpiry(), undefined);
    store.apply(line("partial", false));
    assert.equal(store.msUntilNextExpiry(), undefined);
    store.apply(line("a", true));
    clock.now = 4_000;
    store.apply(line("b", true));
    assert.equal(store.msUntilNextExpiry(), 11_000);
    store.apply(line("a", true));  // re-sent: now the later one
    assert.equal(store.msUntilNextExpiry(), 15_000);
    clock.now = 20_000;
    assert.equal(store.msUntilNextExpiry(), 0);  // due, not yet expired
    store.expire();
    assert.equal(store.msUntilNextExpiry(), undefined);
    assert.deepStrictEqual(ids(store), ["partial"]);
  });

  test("expiry removes only the expired lines and keeps the order of the rest", () => {
    const { clock, store } = storeAt(0);
    store.apply(line("a", true));
    store.apply(line("b", false));
    clock.now = 5_000;
    store.apply(line("c", true));
    store.apply(line("d", false));
    store.expire(15_000);
    assert.deepStrictEqual(ids(store), ["b", "c", "d"]);
  });
});
