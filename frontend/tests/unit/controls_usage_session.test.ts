import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { UsagePhase, UsageSnapshot } from "../../src/bootstrap/payload_types.ts";
import {
  isNoUsageText,
  isSourceInUse,
  k_session_fallback_text,
  k_source_in_use_text,
  sessionErrorText,
} from "../../src/controls/session/session_errors.ts";
import { sameSettings, settingsOf } from "../../src/controls/session/session_controller.ts";
import {
  formatPeriodEnd,
  formatRemaining,
  gaugePhase,
  recoverySecondsLeft,
  usageTexts,
  type AccountEntry,
} from "../../src/controls/usage/usage_format.ts";

function usage(phase: UsagePhase, remainingSeconds?: number): UsageSnapshot {
  const snapshot: UsageSnapshot = { phase, billableSeconds: 0 };
  if (remainingSeconds !== undefined) snapshot.remainingSeconds = remainingSeconds;
  return snapshot;
}

describe("the usage time format", () => {
  const cases: Array<[number, string]> = [
    [0, "0:00"],
    [59.9, "0:59"],
    [60, "1:00"],
    [599, "9:59"],
    [600, "10:00"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3661, "1:01:01"],
    [90061, "25:01:01"],
    [-5, "0:00"],
    [Number.NaN, "0:00"],
    [Number.POSITIVE_INFINITY, "0:00"],
  ];
  for (const [seconds, text] of cases) {
    test(`${seconds} s reads ${text}`, () => assert.equal(formatRemaining(seconds), text));
  }
});

describe("the usage texts and the gauge phase", () => {
  const periodEnd = "2026-05-01T12:30:00Z";
  const shownEnd = new Date(periodEnd).toLocaleString();
  const ten: AccountEntry = { remainingSeconds: 600 };
  const tenWithEnd: AccountEntry = { remainingSeconds: 600, periodEnd };
  const none: AccountEntry = { remainingSeconds: 0, periodEnd };
  const recovering = " Connection interrupted; usage is recovering.";
  const rows: Array<{
    row: string;
    usage: UsageSnapshot | null;
    account: AccountEntry | null;
    loading?: boolean;
    short: string;
    long: string;
    gauge: string;
  }> = [
    { row: "1 loading", usage: null, account: null, loading: true, short: "Checking usage…", long: "Loading account usage.", gauge: "loading" },
    { row: "2 nothing known", usage: null, account: null, short: "Usage unavailable", long: "Usage information is temporarily unavailable.", gauge: "unavailable" },
    { row: "3 no seconds left", usage: usage("active"), account: none, short: "No usage available", long: `No usage remains. Period ends ${shownEnd}.`, gauge: "exhausted" },
    { row: "3 no seconds, no period", usage: null, account: { remainingSeconds: 0 }, short: "No usage available", long: "No usage remains.", gauge: "exhausted" },
    { row: "4 account only", usage: null, account: tenWithEnd, short: "Usage ready", long: `10:00 remaining. Period ends ${shownEnd}.`, gauge: "stopped" },
    { row: "4 account only while loading", usage: null, account: ten, loading: true, short: "Usage ready", long: "10:00 remaining.", gauge: "loading" },
    { row: "5 active", usage: usage("active"), account: ten, short: "Usage active", long: "10:00 remaining.", gauge: "active" },
    { row: "6 recovering", usage: usage("recovering"), account: ten, short: "Reconnecting", long: `10:00 remaining.${recovering}`, gauge: "recovering" },
    { row: "7 exhausted", usage: usage("exhausted"), account: tenWithEnd, short: "No usage available", long: `No usage remains. Period ends ${shownEnd}.`, gauge: "exhausted" },
    { row: "8 prepared", usage: usage("prepared"), account: ten, short: "Usage starting", long: "10:00 remaining.", gauge: "prepared" },
    { row: "9 stopped", usage: usage("stopped"), account: ten, short: "Usage ready", long: "10:00 remaining.", gauge: "stopped" },
    { row: "9 without an account", usage: usage("stopped"), account: null, short: "Usage ready", long: "Remaining unavailable.", gauge: "stopped" },
    { row: "6 without an account", usage: usage("recovering"), account: null, short: "Reconnecting", long: `Remaining unavailable.${recovering}`, gauge: "recovering" },
    { row: "an unparsable period end", usage: usage("stopped"), account: { remainingSeconds: 3600, periodEnd: "end of May" }, short: "Usage ready", long: "1:00:00 remaining. Period ends end of May.", gauge: "stopped" },
    { row: "an empty period end", usage: usage("stopped"), account: { remainingSeconds: 61, periodEnd: "" }, short: "Usage ready", long: "1:01 remaining.", gauge: "stopped" },
  ];
  for (const r of rows) {
    test(`row ${r.row}`, () => {
      const loading = r.loading ?? false;
      assert.deepStrictEqual(usageTexts(r.usage, r.account, loading), { short: r.short, long: r.long });
      assert.equal(gaugePhase(r.usage, r.account, loading), r.gauge);
    });
  }

  test("a period end is shown in the page's locale form, or as received", () => {
    assert.equal(formatPeriodEnd(periodEnd), shownEnd);
    assert.notEqual(shownEnd, periodEnd);
    assert.equal(formatPeriodEnd("soon"), "soon");
  });

  test("the recovery window counts whole seconds down from 60 and stops at 0", () => {
    const cases: Array<[number, number]> = [[0, 60], [999, 60], [1000, 59], [59_999, 1], [60_000, 0], [90_000, 0]];
    for (const [elapsed, left] of cases) assert.equal(recoverySecondsLeft(5000, 5000 + elapsed), left, `${elapsed} ms`);
  });
});

describe("session error texts", () => {
  const inUse = { code: "entitlement_in_use", source: "usage", message: "held elsewhere", recoverable: true, suggestedAction: null };
  const cases: Array<{ name: string; error: unknown; text: string }> = [
    { name: "the in-use code", error: inUse, text: k_source_in_use_text },
    { name: "the in-use code without a message", error: { code: "entitlement_in_use" }, text: k_source_in_use_text },
    { name: "an exception's message, untrimmed", error: new Error(" start failed "), text: " start failed " },
    { name: "an exception with a blank message", error: new Error("  "), text: k_session_fallback_text },
    { name: "an AppError's message, untrimmed", error: { code: "stt_failed", message: "\tprovider down " }, text: "\tprovider down " },
    { name: "an object with a blank message", error: { code: "x", message: " \n " }, text: k_session_fallback_text },
    { name: "an object whose message is no text", error: { message: 5 }, text: k_session_fallback_text },
    { name: "an empty object", error: {}, text: k_session_fallback_text },
    { name: "a text", error: "start_session not allowed", text: "start_session not allowed" },
    { name: "a blank text", error: "   ", text: k_session_fallback_text },
    { name: "null", error: null, text: k_session_fallback_text },
    { name: "a number", error: 42, text: k_session_fallback_text },
  ];
  for (const c of cases) {
    test(c.name, () => assert.equal(sessionErrorText(c.error), c.text));
  }

  test("only the in-use code counts as in use", () => {
    assert.equal(isSourceInUse(inUse), true);
    assert.equal(isSourceInUse({ code: "entitlement_unavailable" }), false);
    assert.equal(isSourceInUse("entitlement_in_use"), false);
    assert.equal(isSourceInUse(null), false);
  });

  const noUsage: Array<[string, boolean]> = [
    ["Available usage is exhausted", true],
    ["Edge usage is unavailable", true],
    ["The ALLOWANCE is used up", true],
    ["No usage left", true],
    ["there is no time left", true],
    ["code lease_exhausted", true],
    ["USAGE_EXHAUSTED", true],
    ["usage\nexhausted", false],
    ["usage\r\nis exhausted", false],
    ["allowance\u2028used up", false],
    [k_source_in_use_text, false],
    ["connection failed", false],
  ];
  for (const [text, matches] of noUsage) {
    test(`${JSON.stringify(text)} ${matches ? "says" : "does not say"} no usage`, () =>
      assert.equal(isNoUsageText(text), matches));
  }
});

describe("session settings of a snapshot", () => {
  const settings = { langA: "en", langB: "ko", maxEndpointDelayMs: 800, ttsEnabled: true };
  test("settingsOf takes the four fields and nothing else", () => {
    assert.deepStrictEqual(settingsOf({ phase: "running", ...settings, sttConnection: "connected", activeInputs: ["microphone"] }), settings);
    assert.deepStrictEqual(settingsOf({ phase: "idle" }), {});
  });
  test("sameSettings compares the four fields exactly and needs a first value", () => {
    const cases: Array<{ a: typeof settings | null | undefined; b: Record<string, unknown>; same: boolean }> = [
      { a: settings, b: { ...settings }, same: true },
      { a: settings, b: { ...settings, extra: 1 }, same: true },
      { a: settings, b: { ...settings, langB: "ja" }, same: false },
      { a: settings, b: { ...settings, maxEndpointDelayMs: "800" }, same: false },
      { a: settings, b: { ...settings, ttsEnabled: false }, same: false },
      { a: null, b: settings, same: false },
      { a: undefined, b: settings, same: false },
    ];
    for (const c of cases) assert.equal(sameSettings(c.a, c.b), c.same, JSON.stringify(c));
  });
});
