import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { languageOptions } from "../../src/controls/settings/languages.ts";
import {
  defaultSessionSettings,
  defaultSubtitlePreferences,
  normalizeSessionSettings,
  normalizeSubtitlePreferences,
  settingsErrorText,
  storedSubtitlePreferences,
  type LooseSessionSettings,
  type LooseSubtitlePreferences,
} from "../../src/controls/settings/settings_normalize.ts";

const k_fallback = "The requested setting could not be applied. Please retry.";

describe("the language table", () => {
  test("holds the sixty languages by code and English name, in the lists' order", () => {
    const expected =
      "en English; ko Korean; ja Japanese; zh Chinese; es Spanish; fr French; de German; pt Portuguese; " +
      "it Italian; nl Dutch; ru Russian; ar Arabic; hi Hindi; th Thai; vi Vietnamese; id Indonesian; " +
      "ms Malay; tl Tagalog; tr Turkish; pl Polish; cs Czech; sk Slovak; hu Hungarian; ro Romanian; " +
      "bg Bulgarian; hr Croatian; sr Serbian; sl Slovenian; uk Ukrainian; el Greek; da Danish; fi Finnish; " +
      "sv Swedish; no Norwegian; he Hebrew; fa Persian; bn Bengali; ta Tamil; te Telugu; ml Malayalam; " +
      "kn Kannada; gu Gujarati; mr Marathi; pa Punjabi; ur Urdu; sw Swahili; af Afrikaans; sq Albanian; " +
      "az Azerbaijani; eu Basque; be Belarusian; bs Bosnian; ca Catalan; et Estonian; gl Galician; " +
      "kk Kazakh; lv Latvian; lt Lithuanian; mk Macedonian; cy Welsh";
    const pairs = expected.split("; ").map((entry) => {
      const [code, name] = entry.split(" ");
      return { code, name };
    });
    assert.equal(pairs.length, 60);
    assert.deepStrictEqual(languageOptions.map((l) => ({ ...l })), pairs);
  });

  test("cannot be changed by a caller", () => {
    assert.throws(() => (languageOptions as Array<unknown>).push({ code: "xx", name: "X" }), TypeError);
    assert.throws(() => {
      (languageOptions[0] as { code: string }).code = "xx";
    }, TypeError);
  });
});

describe("the defaults", () => {
  test("session settings: English and Korean, 1.5 s, speech off", () => {
    assert.deepStrictEqual({ ...defaultSessionSettings }, { langA: "en", langB: "ko", maxEndpointDelayMs: 1500, ttsEnabled: false });
  });
  test("subtitle preferences: translation only, 24, two lines, no reset", () => {
    assert.deepStrictEqual({ ...defaultSubtitlePreferences }, { layout: "translation", fontSize: 24, visibleLines: 2, reset: false });
  });
  test("are frozen, so that no caller's copy can change them", () => {
    assert.ok(Object.isFrozen(defaultSessionSettings));
    assert.ok(Object.isFrozen(defaultSubtitlePreferences));
  });
});

const fullSession = { langA: "ja", langB: "fr", maxEndpointDelayMs: 2000, ttsEnabled: true };

describe("normalizeSessionSettings", () => {
  const cases: Array<{ name: string; input: LooseSessionSettings; expected: object }> = [
    { name: "complete settings pass unchanged", input: fullSession, expected: fullSession },
    { name: "an empty object gives the defaults", input: {}, expected: { ...defaultSessionSettings } },
    { name: "codes are trimmed and lower-cased", input: { ...fullSession, langA: "  JA ", langB: "\tFr\n" }, expected: fullSession },
    { name: "an empty first code becomes en", input: { ...fullSession, langA: "" }, expected: { ...fullSession, langA: "en" } },
    { name: "a blank second code becomes ko", input: { ...fullSession, langB: "   " }, expected: { ...fullSession, langB: "ko" } },
    { name: "null codes become en and ko", input: { ...fullSession, langA: null, langB: null }, expected: { ...fullSession, langA: "en", langB: "ko" } },
    { name: "the same language twice is kept", input: { ...fullSession, langA: "de", langB: "DE" }, expected: { ...fullSession, langA: "de", langB: "de" } },
    { name: "a missing delay becomes 1500", input: { langA: "ja", langB: "fr", ttsEnabled: true }, expected: { ...fullSession, maxEndpointDelayMs: 1500 } },
    { name: "a null delay becomes 1500", input: { ...fullSession, maxEndpointDelayMs: null }, expected: { ...fullSession, maxEndpointDelayMs: 1500 } },
    { name: "a delay of 250 becomes 500", input: { ...fullSession, maxEndpointDelayMs: 250 }, expected: { ...fullSession, maxEndpointDelayMs: 500 } },
    { name: "a negative delay becomes 500", input: { ...fullSession, maxEndpointDelayMs: -1 }, expected: { ...fullSession, maxEndpointDelayMs: 500 } },
    { name: "a delay of 500 stays", input: { ...fullSession, maxEndpointDelayMs: 500 }, expected: { ...fullSession, maxEndpointDelayMs: 500 } },
    { name: "a delay of 3000 stays", input: { ...fullSession, maxEndpointDelayMs: 3000 }, expected: { ...fullSession, maxEndpointDelayMs: 3000 } },
    { name: "a delay of 5000 becomes 3000", input: { ...fullSession, maxEndpointDelayMs: 5000 }, expected: { ...fullSession, maxEndpointDelayMs: 3000 } },
    { name: "a delay between the buttons' values is kept", input: { ...fullSession, maxEndpointDelayMs: 1234 }, expected: { ...fullSession, maxEndpointDelayMs: 1234 } },
    { name: "a fractional delay becomes whole milliseconds", input: { ...fullSession, maxEndpointDelayMs: 1499.5 }, expected: { ...fullSession, maxEndpointDelayMs: 1500 } },
    { name: "a delay that is no number becomes 1500", input: { ...fullSession, maxEndpointDelayMs: Number.NaN }, expected: { ...fullSession, maxEndpointDelayMs: 1500 } },
    { name: "a missing speech flag becomes false", input: { langA: "ja", langB: "fr", maxEndpointDelayMs: 2000 }, expected: { ...fullSession, ttsEnabled: false } },
  ];
  for (const c of cases) {
    test(c.name, () => assert.deepStrictEqual(normalizeSessionSettings(c.input), c.expected));
  }
});

const fullSubtitle = { layout: "original-translation", fontSize: 28, visibleLines: 3, reset: false };

describe("normalizeSubtitlePreferences", () => {
  const cases: Array<{ name: string; input: LooseSubtitlePreferences; expected: object }> = [
    { name: "complete preferences pass unchanged", input: fullSubtitle, expected: fullSubtitle },
    { name: "reset true passes on", input: { ...fullSubtitle, reset: true }, expected: { ...fullSubtitle, reset: true } },
    { name: "translation stays", input: { ...fullSubtitle, layout: "translation" }, expected: { ...fullSubtitle, layout: "translation" } },
    { name: "an unknown layout becomes translation", input: { ...fullSubtitle, layout: "original" }, expected: { ...fullSubtitle, layout: "translation" } },
    { name: "a missing layout becomes translation", input: { fontSize: 28, visibleLines: 3, reset: false }, expected: { ...fullSubtitle, layout: "translation" } },
    ...[20, 24, 28, 32].map((fontSize) => ({
      name: `font size ${fontSize} stays`,
      input: { ...fullSubtitle, fontSize },
      expected: { ...fullSubtitle, fontSize },
    })),
    ...[22, 16, 36, 24.5, "28", undefined].map((fontSize) => ({
      name: `font size ${JSON.stringify(fontSize)} becomes 24`,
      input: { ...fullSubtitle, fontSize },
      expected: { ...fullSubtitle, fontSize: 24 },
    })),
    ...(
      [
        [0, 2],
        [undefined, 2],
        [Number.NaN, 2],
        ["3", 2],
        [1, 1],
        [4, 4],
        [7, 4],
        [-3, 1],
        [2.4, 2],
        [2.5, 3],
        [3.5, 4],
        [0.4, 1],
        [Number.POSITIVE_INFINITY, 4],
      ] as Array<[unknown, number]>
    ).map(([visibleLines, lines]) => ({
      name: `visible lines ${String(visibleLines)} become ${lines}`,
      input: { ...fullSubtitle, visibleLines },
      expected: { ...fullSubtitle, visibleLines: lines },
    })),
  ];
  for (const c of cases) {
    test(c.name, () => assert.deepStrictEqual(normalizeSubtitlePreferences(c.input), c.expected));
  }
});

describe("settingsErrorText", () => {
  const appError = { code: "stt_connect_failed", source: "stt", message: "Could not reach the provider", recoverable: true, suggestedAction: null };
  const cases: Array<{ name: string; error: unknown; expected: string }> = [
    { name: "an exception gives its message", error: new Error("Missing settings control: #settings-tts-enabled"), expected: "Missing settings control: #settings-tts-enabled" },
    { name: "an exception's message is kept untrimmed", error: new TypeError("  spaced  "), expected: "  spaced  " },
    { name: "an AppError gives its message", error: appError, expected: "Could not reach the provider" },
    { name: "an in-use refusal gives its own message", error: { code: "entitlement_in_use", message: "Entitlement is in use" }, expected: "Entitlement is in use" },
    { name: "an object with an empty message falls back", error: { code: "x", message: "" }, expected: k_fallback },
    { name: "an object with a blank message falls back", error: { message: " \n\t " }, expected: k_fallback },
    { name: "an exception with an empty message falls back", error: new Error(""), expected: k_fallback },
    { name: "an exception with a blank message falls back", error: new Error("   "), expected: k_fallback },
    { name: "an object whose message is no text falls back", error: { message: 42 }, expected: k_fallback },
    { name: "an object without a message falls back", error: { code: "x" }, expected: k_fallback },
    { name: "a bare text falls back", error: "start_system_audio not allowed on window controls", expected: k_fallback },
    { name: "null falls back", error: null, expected: k_fallback },
    { name: "nothing falls back", error: undefined, expected: k_fallback },
  ];
  for (const c of cases) {
    test(c.name, () => assert.equal(settingsErrorText(c.error), c.expected));
  }
});

describe("the subtitle preferences the dialog starts from", () => {
  const key = "quillora.subtitlePanel.v1";
  const stored = (text: string | null) => ({ getItem: (k: string) => (k === key ? text : null) });
  const prefs = (layout: string, fontSize: number, visibleLines: number) => ({ layout, fontSize, visibleLines, reset: false });
  // What the overlay's panel shows for the same record, read by the panel's own clamp.
  const cases: Array<{ name: string; text: string | null; expected: ReturnType<typeof prefs> }> = [
    {
      name: "a record the panel stored",
      text: '{"fontSize":28,"visibleLines":3,"width":700,"height":140,"x":40,"y":500,"layout":"original-translation"}',
      expected: prefs("original-translation", 28, 3),
    },
    { name: "sizes between and beyond the four", text: '{"fontSize":30,"visibleLines":9}', expected: prefs("translation", 28, 4) },
    { name: "a record with only a place", text: '{"x":10,"y":10}', expected: prefs("translation", 24, 2) },
    { name: "nothing stored", text: null, expected: prefs("translation", 24, 2) },
    { name: "text that is not JSON", text: "{fontSize: 32", expected: prefs("translation", 24, 2) },
    { name: "JSON that is no object", text: "[32, 4]", expected: prefs("translation", 24, 2) },
    { name: "fields of the wrong type", text: '{"fontSize":"32","visibleLines":true,"layout":7}', expected: prefs("translation", 24, 2) },
  ];
  for (const c of cases) {
    test(c.name, () => {
      assert.deepStrictEqual(storedSubtitlePreferences(stored(c.text)), c.expected);
    });
  }

  test("storage that cannot be read, or none, gives the defaults", () => {
    const refusing = {
      getItem: () => {
        throw new Error("SecurityError");
      },
    };
    assert.deepStrictEqual(storedSubtitlePreferences(refusing), { ...defaultSubtitlePreferences });
    assert.deepStrictEqual(storedSubtitlePreferences(undefined), { ...defaultSubtitlePreferences });
  });
});
