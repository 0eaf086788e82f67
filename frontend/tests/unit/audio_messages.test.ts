import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  k_playback_error_limit,
  k_playback_failed_text,
  playbackErrorText,
} from "../../src/audio/playback_error_text.ts";
import {
  clipBytes,
  k_malformed_bytes_text,
  k_missing_bytes_text,
  readPlayerMessage,
} from "../../src/audio/player_message.ts";

describe("the text a failed clip is acknowledged with", () => {
  const long = "x".repeat(200);
  // A pair (U+1F50A) whose first half is the 160th code unit.
  const pairAcrossCut = `${"y".repeat(k_playback_error_limit - 1)}\u{1F50A}tail`;
  const cases: Array<[what: string, failure: unknown, text: string]> = [
    ["an error's message", new Error("Unable to decode audio data"), "Unable to decode audio data"],
    ["a subclass's message", new TypeError("source.start is not a function"), "source.start is not a function"],
    ["an empty message stays empty", new Error(""), ""],
    ["a plain text", "decoding failed", k_playback_failed_text],
    ["an object with a message", { message: "not an error object" }, k_playback_failed_text],
    ["an AppError value", { code: "x", message: "y" }, k_playback_failed_text],
    ["null", null, k_playback_failed_text],
    ["undefined", undefined, k_playback_failed_text],
    ["two lines joined by two CR LF pairs", new Error("line one\r\n\r\nline two"), "line one line two"],
    ["every kind of break run", new Error("a\rb\nc\n\rd\r\r\ne"), "a b c d e"],
    ["a break at either end", new Error("\r\nmiddle\n"), " middle "],
    ["other white space kept", new Error("tab\there  two"), "tab\there  two"],
    ["exactly the limit", new Error("z".repeat(160)), "z".repeat(160)],
    ["over the limit, cut", new Error(long), "x".repeat(160)],
    // Counted after the replacement: 100 breaks become one space, and nothing is cut.
    ["cut after the replacement", new Error(`${"a".repeat(80)}${"\r\n".repeat(50)}${"b".repeat(79)}`),
      `${"a".repeat(80)} ${"b".repeat(79)}`],
    ["a pair is never cut in half", new Error(pairAcrossCut), "y".repeat(159)],
    ["a pair that fits whole is kept", new Error(`${"y".repeat(158)}\u{1F50A}tail`),
      `${"y".repeat(158)}\u{1F50A}`],
  ];
  for (const [what, failure, text] of cases) {
    test(what, () => {
      const got = playbackErrorText(failure);
      assert.equal(got, text);
      assert.ok(got.length <= k_playback_error_limit);
      assert.doesNotMatch(got, /[\r\n]/);
    });
  }
});

describe("reading a channel message", () => {
  const cases: Array<[what: string, message: unknown, read: unknown]> = [
    ["a stop", { action: "stop" }, { kind: "stop" }],
    ["a stop with other keys", { action: "stop", id: "a" }, { kind: "stop" }],
    ["a play", { action: "play", id: "tts_1", format: "wav", bytes: [1, 2] },
      { kind: "play", id: "tts_1", bytes: [1, 2] }],
    ["any other action plays", { action: "speak", id: "b", bytes: [3] }, { kind: "play", id: "b", bytes: [3] }],
    ["no action plays", { id: "c" }, { kind: "play", id: "c", bytes: undefined }],
    ["\"STOP\" is not a stop", { action: "STOP", id: "d" }, { kind: "play", id: "d", bytes: undefined }],
    ["a value that is no object", "stop", { kind: "play", id: undefined, bytes: undefined }],
    ["null", null, { kind: "play", id: undefined, bytes: undefined }],
  ];
  for (const [what, message, read] of cases) {
    test(what, () => assert.deepStrictEqual(readPlayerMessage(message), read));
  }
});

describe("a clip's bytes from their JSON form", () => {
  test("byte values become those bytes, in order", () => {
    const all = Array.from({ length: 256 }, (_, i) => i);
    assert.deepStrictEqual([...clipBytes(all)], all);
    assert.equal(clipBytes([]).byteLength, 0);
  });

  const failures: Array<[what: string, bytes: unknown, message: string]> = [
    ["missing", undefined, k_missing_bytes_text],
    ["null", null, k_missing_bytes_text],
    ["a text", "RIFF", k_malformed_bytes_text],
    ["an object", { 0: 82 }, k_malformed_bytes_text],
    ["a number", 82, k_malformed_bytes_text],
    ["a value above 255", [82, 256], k_malformed_bytes_text],
    ["a negative value", [-1], k_malformed_bytes_text],
    ["a fraction", [1.5], k_malformed_bytes_text],
    ["a numeric text", ["7"], k_malformed_bytes_text],
    ["null inside", [1, null], k_malformed_bytes_text],
    ["a hole", [1, , 2], k_malformed_bytes_text],
    ["not a number", [Number.NaN], k_malformed_bytes_text],
  ];
  for (const [what, bytes, message] of failures) {
    test(`${what} fails with "${message}"`, () => {
      assert.throws(() => clipBytes(bytes), { message });
    });
  }
});
