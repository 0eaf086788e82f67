import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  countdownText,
  failureSnapshot,
  groupManualCode,
  k_failure_message,
  liveDotStep,
  secondsLeft,
  type LiveDotStep,
} from "../../src/controls/auth/auth_format.ts";
import { RegenerateGuard } from "../../src/controls/auth/regenerate_guard.ts";

describe("the manual code in groups of four", () => {
  const cases: Array<[code: string, shown: string]> = [
    ["", ""],
    ["A", "A"],
    ["ABC", "ABC"],
    ["ABCD", "ABCD"],
    ["ABCDE", "ABCD E"],
    ["ABCDEFGH", "ABCD EFGH"],
    ["ABCDEFGHJ", "ABCD EFGH J"],
    ["ABCDEFGHJKLM", "ABCD EFGH JKLM"],
    ["AB CD", "AB C D"],
  ];
  for (const [code, shown] of cases) {
    test(`"${code}" shows as "${shown}"`, () => {
      assert.equal(groupManualCode(code), shown);
    });
  }
});

// The live dot steps with the countdown's text: dim on odd seconds left, bright on even ones and
// once the code has expired.
describe("seconds left, the countdown text and the live dot's step", () => {
  const expiry = "2026-03-01T08:00:10Z";
  const at = Date.parse(expiry);
  const cases: Array<[expiresAt: unknown, now: number, seconds: number, text: string, dot: LiveDotStep]> = [
    [expiry, at - 10_000, 10, "Expires in 10 sec", "bright"],
    [expiry, at - 9_001, 10, "Expires in 10 sec", "bright"],
    [expiry, at - 9_000, 9, "Expires in 9 sec", "dim"],
    [expiry, at - 1_500, 2, "Expires in 2 sec", "bright"],
    [expiry, at - 1, 1, "Expires in 1 sec", "dim"],
    [expiry, at, 0, "Code expired", "bright"],
    [expiry, at + 60_000, 0, "Code expired", "bright"],
    ["2026-03-01T09:00:10+01:00", at - 3_000, 3, "Expires in 3 sec", "dim"],
    ["2026-03-01T08:00:10.250Z", at, 1, "Expires in 1 sec", "dim"],
    ["not a date", at - 10_000, 0, "Code expired", "bright"],
    ["", at - 10_000, 0, "Code expired", "bright"],
    [undefined, at - 10_000, 0, "Code expired", "bright"],
    [1_772_352_010_000, at - 10_000, 0, "Code expired", "bright"],
  ];
  for (const [expiresAt, now, seconds, text, dot] of cases) {
    test(`${JSON.stringify(expiresAt)} at ${now - at} ms from the expiry: ${seconds} s, "${text}", ${dot}`, () => {
      assert.equal(secondsLeft(expiresAt, now), seconds);
      assert.equal(countdownText(expiresAt, now), text);
      assert.equal(liveDotStep(expiresAt, now), dot);
    });
  }
});

describe("the failure snapshot of a failed command", () => {
  const appError = {
    code: "invalid_configuration",
    source: "auth",
    message: "Device authentication is unavailable",
    recoverable: false,
    suggestedAction: "Configure SUPABASE_FUNCTIONS_URL",
  };
  const cases: Array<[what: string, error: unknown, message: string]> = [
    ["an AppError", appError, "Device authentication is unavailable"],
    ["an Error", new Error("network down"), "network down"],
    ["a message with white space around it, unchanged", { message: "  busy \n" }, "  busy \n"],
    ["an empty message", { ...appError, message: "" }, k_failure_message],
    ["a message of white space", { message: " \t\n" }, k_failure_message],
    ["an Error without a message", new Error(), k_failure_message],
    ["a message that is no text", { message: 42 }, k_failure_message],
    ["a refusal text", "get_auth_state not allowed on window controls", k_failure_message],
    ["null", null, k_failure_message],
    ["undefined", undefined, k_failure_message],
  ];
  for (const [what, error, message] of cases) {
    test(what, () => {
      assert.deepStrictEqual(failureSnapshot(error), { status: "failed", code: "desktop_auth_failed", message });
    });
  }
  test("the panel's own sentence", () => {
    assert.equal(k_failure_message, "Desktop sign-in could not be completed. Please try again.");
  });
});

describe("the regenerate guard", () => {
  const expiry = "2026-03-01T08:00:10Z";
  const at = Date.parse(expiry);
  // Calls on one guard in order: [challenge, expiry, now, answer].
  const steps: Array<[id: string, expiresAt: unknown, now: number, answer: boolean]> = [
    ["c1", expiry, at - 1_000, false],
    ["c1", expiry, at - 1, false],
    ["c1", expiry, at, true],
    ["c1", expiry, at + 250, false],
    ["c1", expiry, at + 60_000, false],
    ["c2", expiry, at - 500, false],
    ["c2", expiry, at + 500, true],
    ["c2", expiry, at + 750, false],
    ["c3", "not a date", at - 10_000, true],
    ["c3", "not a date", at - 10_000, false],
    ["c1", "2026-03-01T09:00:00Z", at + 100_000, false],
  ];
  test("answers true once per challenge, and only from the expiry on", () => {
    const guard = new RegenerateGuard();
    const answers = steps.map(([id, expiresAt, now]) => guard.shouldRegenerate(id, expiresAt, now));
    assert.deepStrictEqual(answers, steps.map((s) => s[3]));
  });
  test("a challenge that has time left is not remembered", () => {
    const guard = new RegenerateGuard();
    assert.equal(guard.shouldRegenerate("c1", expiry, at - 5_000), false);
    assert.equal(guard.shouldRegenerate("c1", expiry, at), true);
  });
});
