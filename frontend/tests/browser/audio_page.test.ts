import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  acknowledgements,
  audioLog,
  contextState,
  openAudioWindow,
  suspendContext,
  waitForAcknowledgements,
  waitForAudio,
  type AudioEntry,
  type AudioWindow,
} from "./audio_window.ts";
import { FakeBackend, Gate } from "./fake_backend.ts";
import { builtFrontEnd } from "./page_host.ts";
import { useBrowserAndHost } from "./suite_context.ts";
import { pcmWav } from "./wav.ts";

// The audio page as the program's window gets it (the host's embedded table, with the policy
// header), playing WAV clips made here through Chromium's own decoder and audio clock. Clips are
// told apart in the page's audio log by their lengths, so every clip of a test has its own.

const suite = useBrowserAndHost(async () => builtFrontEnd(), true);

const k_rate = 8000;

interface Clip {
  id: string;
  ms: number;
  // The encoded size, which is what the page's decode step sees.
  size: number;
  message: { action: string; id: string; format: string; bytes: number[] };
}

function clip(id: string, ms: number, action = "play"): Clip {
  const wav = pcmWav({ sampleRate: k_rate, samples: (k_rate * ms) / 1000, frequency: 440 });
  return { id, ms, size: wav.byteLength, message: { action, id, format: "wav", bytes: Array.from(wav) } };
}

function send(backend: FakeBackend, win: AudioWindow, message: unknown): Promise<void> {
  return backend.sendOnChannel(win.page, win.channel, message);
}

// The steps of one clip, in order: what the page's audio context did with it.
function stepsOf(log: AudioEntry[], c: Clip): string[] {
  return log
    .filter((e) => (e.step === "decode" ? e.size === c.size : e.size === c.ms && e.step !== "resume"))
    .map((e) => e.step);
}

function entry(log: AudioEntry[], step: AudioEntry["step"], c: Clip): AudioEntry {
  const found = log.find((e) => e.step === step && e.size === (step === "decode" ? c.size : c.ms));
  if (!found) throw new Error(`no ${step} of ${c.id} in ${JSON.stringify(log)}`);
  return found;
}

describe("the page", () => {
  test("shows nothing: one hidden main element, labelled for assistive technology", async () => {
    const backend = new FakeBackend();
    const win = await openAudioWindow(suite.browser, backend, suite.origin);
    assert.equal(await win.page.title(), "Quillora Audio Player");
    const body = await win.page.evaluate(() =>
      [...document.body.children].map((e) => ({
        tag: e.tagName,
        id: e.id,
        label: e.getAttribute("aria-label"),
        hidden: e.hasAttribute("hidden"),
        shown: e.getClientRects().length > 0,
        children: e.childElementCount,
      })),
    );
    assert.deepStrictEqual(body, [
      { tag: "MAIN", id: "audio-root", label: "Quillora audio player", hidden: true, shown: false, children: 0 },
    ]);
    assert.deepStrictEqual(await contextState(win.page), ["running"]);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});

describe("clips sent back to back", () => {
  test("play in order, B only after A's acknowledgement was answered, acknowledged A then B", async () => {
    const backend = new FakeBackend();
    const answerA = new Gate();
    backend.reply("audio_playback_completed", async (call) => {
      if (call.args["id"] === "A") await answerA.opened;
      return null;
    });
    const a = clip("A", 300);
    const b = clip("B", 200);
    const win = await openAudioWindow(suite.browser, backend, suite.origin);
    await send(backend, win, a.message);
    await send(backend, win, b.message);

    await waitForAcknowledgements(backend, 1);
    assert.deepStrictEqual(acknowledgements(backend), [["A", null]]);
    // A has sounded to its end; B is not even being decoded while A's answer is held back.
    let log = await audioLog(win.page);
    assert.deepStrictEqual(stepsOf(log, a), ["decode", "start", "ended"]);
    assert.deepStrictEqual(stepsOf(log, b), []);
    const heard = entry(log, "ended", a).at - entry(log, "start", a).at;
    assert.ok(heard >= 0.29, `A sounded ${heard} s of its 0.3 s`);

    answerA.open();
    await waitForAcknowledgements(backend, 2);
    assert.deepStrictEqual(acknowledgements(backend), [["A", null], ["B", null]]);
    log = await audioLog(win.page);
    assert.deepStrictEqual(
      log.map((e) => e.step),
      ["decode", "start", "ended", "decode", "start", "ended"],
    );
    assert.deepStrictEqual(stepsOf(log, b), ["decode", "start", "ended"]);
    assert.ok(entry(log, "start", b).at >= entry(log, "ended", a).at);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});

describe("a stop", () => {
  test("while A sounds silences it; neither A nor B queued behind it is acknowledged, C after it is", async () => {
    const backend = new FakeBackend();
    const a = clip("A", 3000);
    const b = clip("B", 200);
    const c = clip("C", 250);
    const d = clip("D", 150);
    const win = await openAudioWindow(suite.browser, backend, suite.origin);
    await send(backend, win, a.message);
    await send(backend, win, b.message);
    await waitForAudio(win.page, "start", a.ms);
    await send(backend, win, { action: "stop" });
    await send(backend, win, c.message);
    await waitForAcknowledgements(backend, 1);
    await waitForAudio(win.page, "ended", a.ms);
    // D, sent last, is acknowledged only after anything still due from before it.
    await send(backend, win, d.message);
    await waitForAcknowledgements(backend, 2);

    assert.deepStrictEqual(acknowledgements(backend), [["C", null], ["D", null]]);
    const log = await audioLog(win.page);
    assert.deepStrictEqual(stepsOf(log, a), ["decode", "start", "stop", "ended"]);
    assert.deepStrictEqual(stepsOf(log, b), []);
    assert.deepStrictEqual(stepsOf(log, c), ["decode", "start", "ended"]);
    // A fell silent at the stop, well before its natural end.
    const ended = entry(log, "ended", a).at;
    assert.ok(ended - entry(log, "stop", a).at < 0.5, JSON.stringify(log));
    assert.ok(ended - entry(log, "start", a).at < 2.5, JSON.stringify(log));
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});

describe("clips that cannot be played", () => {
  test("are acknowledged with one short line each, and the queue goes on", async () => {
    const backend = new FakeBackend();
    const notAudio = new TextEncoder().encode(`this is not audio\r\n\r\n${"and it goes on ".repeat(40)}`);
    const speak = clip("speak", 200, "speak");
    const win = await openAudioWindow(suite.browser, backend, suite.origin);
    const messages = [
      { action: "play", id: "garbage", format: "wav", bytes: Array.from(notAudio) },
      { action: "play", id: "no bytes", format: "wav" },
      { action: "play", id: "not bytes", format: "wav", bytes: [82, 73, 70, 1000] },
      speak.message,
    ];
    for (const message of messages) await send(backend, win, message);
    await waitForAcknowledgements(backend, messages.length);

    const acks = acknowledgements(backend);
    assert.deepStrictEqual(acks.slice(1), [
      ["no bytes", "The clip has no audio bytes"],
      ["not bytes", "The clip's audio bytes are malformed"],
      ["speak", null],
    ]);
    // The decoder's own message, as one line of at most 160 code units.
    const [id, decoderText] = acks[0]!;
    assert.equal(id, "garbage");
    assert.equal(typeof decoderText, "string");
    const text = decoderText as string;
    assert.ok(text.length > 0 && text.length <= 160, JSON.stringify(text));
    assert.doesNotMatch(text, /[\r\n]/);
    assert.notEqual(text, "Audio playback failed");
    assert.deepStrictEqual(stepsOf(await audioLog(win.page), speak), ["decode", "start", "ended"]);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});

describe("a suspended audio context", () => {
  test("is resumed before the clip is decoded, the clip plays as usual, and idle it is suspended again", async () => {
    const backend = new FakeBackend();
    const a = clip("A", 200);
    const win = await openAudioWindow(suite.browser, backend, suite.origin);
    await suspendContext(win.page);
    assert.deepStrictEqual(await contextState(win.page), ["suspended"]);
    await send(backend, win, a.message);
    await waitForAcknowledgements(backend, 1);

    assert.deepStrictEqual(acknowledgements(backend), [["A", null]]);
    const log = await audioLog(win.page);
    assert.deepStrictEqual(log.map((e) => e.step), ["resume", "decode", "start", "ended"]);
    // Idle again, the page suspends its context, so that no silence is rendered while nothing
    // plays.
    await win.page.waitForFunction(() =>
      (window as unknown as { __quilloraAudio: { contexts: AudioContext[] } }).__quilloraAudio.contexts.every(
        (c) => c.state === "suspended",
      ),
    );
    assert.deepStrictEqual(await contextState(win.page), ["suspended"]);
    assert.deepStrictEqual(win.errors, []);
    await win.page.context().close();
  });
});
