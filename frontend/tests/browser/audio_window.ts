import type { Browser, Page } from "playwright-core";
import type { Call, FakeBackend } from "./fake_backend.ts";
import { openWindow, type PageWindow } from "./page_window.ts";

// The audio window in the browser, watched from before its first script runs: what its audio
// context is asked to do (resume, decode, start and stop a source) and when each source reports
// its end, in order and stamped with the context's own clock, so that a test sees which clip
// sounded when without listening. The back end's side is the fake back end: the channel the page
// registered and the acknowledgements it sends.

export type AudioStep = "resume" | "decode" | "start" | "stop" | "ended";

export interface AudioEntry {
  step: AudioStep;
  // decode: the encoded clip's size in bytes; start, stop, ended: the decoded clip's length in
  // whole milliseconds; resume: 0.
  size: number;
  // The context's currentTime, in seconds.
  at: number;
}

interface AudioWatch {
  log: AudioEntry[];
  contexts: AudioContext[];
}

// Runs in the page, so it may use nothing from this module's scope.
function watchAudio(): void {
  const watch: AudioWatch = { log: [], contexts: [] };
  (window as unknown as { __quilloraAudio: AudioWatch }).__quilloraAudio = watch;
  const note = (step: AudioStep, size: number, context: BaseAudioContext) =>
    watch.log.push({ step, size, at: context.currentTime });
  const lengthOf = (source: AudioBufferSourceNode) => Math.round((source.buffer?.duration ?? 0) * 1000);

  const Original = window.AudioContext;
  window.AudioContext = class extends Original {
    constructor(options?: AudioContextOptions) {
      super(options);
      watch.contexts.push(this);
    }
  };
  const contextProto = BaseAudioContext.prototype;
  const decode = contextProto.decodeAudioData;
  contextProto.decodeAudioData = function (this: BaseAudioContext, data: ArrayBuffer, ...rest) {
    note("decode", data.byteLength, this);
    return decode.call(this, data, ...rest);
  } as typeof decode;
  const resume = Original.prototype.resume;
  Original.prototype.resume = function (this: AudioContext) {
    note("resume", 0, this);
    return resume.call(this);
  };
  const sourceProto = AudioBufferSourceNode.prototype;
  const start = sourceProto.start;
  sourceProto.start = function (this: AudioBufferSourceNode, ...args: Parameters<typeof start>) {
    start.apply(this, args);
    note("start", lengthOf(this), this.context);
    this.addEventListener("ended", () => note("ended", lengthOf(this), this.context));
  };
  const stop = sourceProto.stop;
  sourceProto.stop = function (this: AudioBufferSourceNode, ...args: Parameters<typeof stop>) {
    note("stop", lengthOf(this), this.context);
    stop.apply(this, args);
  };
}

export interface AudioWindow extends PageWindow {
  // The playback channel the page registered, as the back end got it.
  channel: unknown;
}

export async function openAudioWindow(
  browser: Browser,
  backend: FakeBackend,
  origin: string,
): Promise<AudioWindow> {
  const win = await openWindow(browser, backend, "audio", `${origin}/audio.html`, {
    beforeLoad: async (page) => {
      await page.addInitScript(watchAudio);
    },
  });
  await backend.waitForCalls((calls) => calls.some((c) => c.command === "register_audio_player"));
  const registration = backend.callsOf("audio", "register_audio_player")[0]!;
  return { ...win, channel: registration.args["channel"] };
}

export function audioLog(page: Page): Promise<AudioEntry[]> {
  return page.evaluate(() => (window as unknown as { __quilloraAudio: AudioWatch }).__quilloraAudio.log);
}

// Resolves once the page's log holds `step` for a clip of `size`; the test's timeout bounds it.
export async function waitForAudio(page: Page, step: AudioStep, size: number): Promise<void> {
  await page.waitForFunction(
    ([s, n]) =>
      (window as unknown as { __quilloraAudio: AudioWatch }).__quilloraAudio.log.some(
        (e) => e.step === s && e.size === n,
      ),
    [step, size] as const,
  );
}

export function contextState(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    (window as unknown as { __quilloraAudio: AudioWatch }).__quilloraAudio.contexts.map((c) => c.state),
  );
}

export function suspendContext(page: Page): Promise<void> {
  return page.evaluate(() =>
    (window as unknown as { __quilloraAudio: AudioWatch }).__quilloraAudio.contexts[0]!.suspend(),
  );
}

// The acknowledgements the page sent, in order, as [id, error].
export function acknowledgements(backend: FakeBackend): Array<[unknown, unknown]> {
  return backend
    .callsOf("audio", "audio_playback_completed")
    .map((c: Call) => [c.args["id"], c.args["error"]]);
}

// A generous upper bound only: clips of the tests last well under a second each.
const k_acknowledgement_limit_ms = 20_000;

// Fails with what did arrive when fewer than `count` acknowledgements came within the limit, so
// that a clip that never plays fails its test, not the whole file at the runner's limit.
export async function waitForAcknowledgements(backend: FakeBackend, count: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      const seen = JSON.stringify(acknowledgements(backend));
      reject(new Error(`${count} acknowledgements expected within ${k_acknowledgement_limit_ms} ms; got ${seen}`));
    }, k_acknowledgement_limit_ms);
  });
  const arrived = backend.waitForCalls(
    (calls) => calls.filter((c) => c.command === "audio_playback_completed").length >= count,
  );
  try {
    await Promise.race([arrived, late]);
  } finally {
    clearTimeout(timer);
  }
}
