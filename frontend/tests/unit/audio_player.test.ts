import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { AudioPlayer, type IdleTimer, type PlayerContext } from "../../src/audio/audio_player.ts";

// The player over a stand-in audio context whose decodes and clip ends the test drives, so that
// the order of decoding, sounding and acknowledging shows step by step. A clip's bytes are its
// name in ASCII; the stand-in "decodes" them back into that name. Everything the context and
// the acknowledgements do lands in one log, in order.

function clip(name: string, action = "play"): { action: string; id: string; format: string; bytes: number[] } {
  return { action, id: name, format: "wav", bytes: [...name].map((c) => c.charCodeAt(0)) };
}

class Deferred<T = void> {
  readonly promise: Promise<T>;
  resolve: (value: T) => void = () => undefined;
  reject: (reason: unknown) => void = () => undefined;
  constructor() {
    this.promise = new Promise<T>((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
    // Rejected before the player awaits it, in some tests; that is no unhandled rejection.
    this.promise.catch(() => undefined);
  }
}

class FakeSource {
  buffer: { name: string } | null = null;
  onended: (() => void) | null = null;
  constructor(
    readonly log: string[],
    readonly failStart: unknown,
  ) {}
  get name(): string {
    return this.buffer?.name ?? "?";
  }
  connect(): void {}
  start(): void {
    if (this.failStart !== undefined) throw this.failStart;
    this.log.push(`start ${this.name}`);
  }
  // As in the web view, a stopped source reports its end from a later task.
  stop(): void {
    this.log.push(`stop ${this.name}`);
    setImmediate(() => this.onended?.());
  }
  end(): void {
    this.log.push(`end ${this.name}`);
    this.onended?.();
  }
}

class FakeContext {
  state: AudioContextState = "running";
  readonly destination = {};
  readonly log: string[];
  readonly sources: FakeSource[] = [];
  // A decode of one of these names waits for its deferred; others complete at once.
  readonly heldDecodes = new Map<string, Deferred>();
  // Decodes of these names fail with the value.
  readonly decodeFailures = new Map<string, unknown>();
  // The next source created fails to start with this value.
  failNextStart: unknown = undefined;

  constructor(log: string[]) {
    this.log = log;
  }

  async resume(): Promise<void> {
    this.log.push("resume");
    await Promise.resolve();
    this.state = "running";
  }

  // A suspension completes when the test says so while `heldSuspend` is set.
  heldSuspend: Deferred | null = null;
  async suspend(): Promise<void> {
    this.log.push("suspend");
    await (this.heldSuspend?.promise ?? Promise.resolve());
    this.state = "suspended";
    this.log.push("suspended");
  }

  async decodeAudioData(data: ArrayBuffer): Promise<{ name: string }> {
    const name = new TextDecoder().decode(data);
    this.log.push(`decode ${name}`);
    await this.heldDecodes.get(name)?.promise;
    if (this.decodeFailures.has(name)) throw this.decodeFailures.get(name);
    return { name };
  }

  createBufferSource(): FakeSource {
    const source = new FakeSource(this.log, this.failNextStart);
    this.failNextStart = undefined;
    this.sources.push(source);
    return source;
  }

  source(name: string): FakeSource {
    const found = this.sources.find((s) => s.name === name);
    if (!found) throw new Error(`no source of ${name}; log ${JSON.stringify(this.log)}`);
    return found;
  }
}

// The player's idle wait, which the test ends (`fire`) or looks at (`waiting`).
class ManualIdle implements IdleTimer {
  #fire: (() => void) | null = null;
  start(fire: () => void): void {
    this.#fire = fire;
  }
  cancel(): void {
    this.#fire = null;
  }
  get waiting(): boolean {
    return this.#fire !== null;
  }
  fire(): void {
    const fire = this.#fire;
    this.#fire = null;
    fire?.();
  }
}

interface Rig {
  player: AudioPlayer;
  context: FakeContext;
  idle: ManualIdle;
  log: string[];
  // The acknowledgement answers: by default at once with null; a test may hold or fail them.
  answers: Map<string, Deferred<unknown>>;
  acks: Array<[string, string | null]>;
}

function makeRig(): Rig {
  const log: string[] = [];
  const context = new FakeContext(log);
  const answers = new Map<string, Deferred<unknown>>();
  const acks: Array<[string, string | null]> = [];
  const idle = new ManualIdle();
  const player = new AudioPlayer(
    context as unknown as PlayerContext,
    async (id, error) => {
      acks.push([id, error]);
      log.push(`ack ${id} ${JSON.stringify(error)}`);
      const key = `${id} ${JSON.stringify(error)}`;
      const answer = answers.get(key);
      if (answer) return answer.promise;
      return null;
    },
    idle,
  );
  return { player, context, idle, log, answers, acks };
}

// Lets every pending step run: the stand-ins complete in microtasks and, for stopped sources, in
// the next task.
async function settle(): Promise<void> {
  for (let i = 0; i < 4; i += 1) await new Promise<void>((wake) => setImmediate(wake));
}

function hold(rig: Rig, key: string): Deferred<unknown> {
  const answer = new Deferred<unknown>();
  rig.answers.set(key, answer);
  return answer;
}

describe("clips play one after another", () => {
  test("B is decoded only once A has ended and A's acknowledgement has been answered", async () => {
    const rig = makeRig();
    const answerA = hold(rig, "A null");
    const done = [rig.player.handle(clip("A")), rig.player.handle(clip("B"))];
    await settle();
    assert.deepStrictEqual(rig.log, ["decode A", "start A"]);
    rig.context.source("A").end();
    await settle();
    assert.deepStrictEqual(rig.log, ["decode A", "start A", "end A", "ack A null"]);
    answerA.resolve(null);
    await settle();
    rig.context.source("B").end();
    await Promise.all(done);
    assert.deepStrictEqual(rig.log, [
      "decode A", "start A", "end A", "ack A null",
      "decode B", "start B", "end B", "ack B null",
    ]);
  });

  test("a clip that fails does not hold up or fail the one behind it", async () => {
    const rig = makeRig();
    rig.context.decodeFailures.set("A", new Error("Unable to decode audio data"));
    const a = rig.player.handle(clip("A"));
    const b = rig.player.handle(clip("B"));
    await settle();
    rig.context.source("B").end();
    await Promise.all([a, b]);
    assert.deepStrictEqual(rig.acks, [["A", "Unable to decode audio data"], ["B", null]]);
  });

  test("an action other than play or stop is a clip; without bytes it fails", async () => {
    const rig = makeRig();
    const speak = rig.player.handle(clip("S", "speak"));
    await settle();
    rig.context.source("S").end();
    await speak;
    await rig.player.handle({ action: "play", id: "N", format: "wav" });
    assert.deepStrictEqual(rig.acks, [["S", null], ["N", "The clip has no audio bytes"]]);
  });
});

describe("a stop", () => {
  test("while A sounds: A falls silent, B is skipped, C sent after it plays at once", async () => {
    const rig = makeRig();
    const a = rig.player.handle(clip("A"));
    const b = rig.player.handle(clip("B"));
    await settle();
    const stopped = rig.player.handle({ action: "stop" });
    // The stop took effect before handle returned.
    assert.deepStrictEqual(rig.log, ["decode A", "start A", "stop A"]);
    await stopped;
    const c = rig.player.handle(clip("C"));
    await settle();
    rig.context.source("C").end();
    await Promise.all([a, b, c]);
    assert.deepStrictEqual(rig.log, ["decode A", "start A", "stop A", "decode C", "start C", "end C", "ack C null"]);
  });

  test("while A is decoded: A never sounds and is not acknowledged", async () => {
    const rig = makeRig();
    const decodeA = new Deferred();
    rig.context.heldDecodes.set("A", decodeA);
    const a = rig.player.handle(clip("A"));
    await settle();
    await rig.player.handle({ action: "stop" });
    decodeA.resolve();
    await a;
    assert.deepStrictEqual(rig.log, ["decode A"]);
    assert.equal(rig.context.sources.length, 0);
  });

  test("while A's decode fails: the failure is not acknowledged either", async () => {
    const rig = makeRig();
    const decodeA = new Deferred();
    rig.context.heldDecodes.set("A", decodeA);
    rig.context.decodeFailures.set("A", new Error("Unable to decode audio data"));
    const a = rig.player.handle(clip("A"));
    await settle();
    rig.player.stop();
    decodeA.resolve();
    await a;
    assert.deepStrictEqual(rig.acks, []);
  });

  test("while A's acknowledgement is answered: its failure is not acknowledged again", async () => {
    const rig = makeRig();
    const answerA = hold(rig, "A null");
    const a = rig.player.handle(clip("A"));
    await settle();
    rig.context.source("A").end();
    await settle();
    rig.player.stop();
    answerA.reject("audio_playback_completed not allowed on window audio");
    await a;
    assert.deepStrictEqual(rig.acks, [["A", null]]);
  });

  test("with nothing queued only advances the generation; two in a row do no harm", async () => {
    const rig = makeRig();
    assert.equal(rig.player.generation, 0);
    await rig.player.handle({ action: "stop" });
    assert.equal(rig.player.generation, 1);
    await rig.player.handle({ action: "stop" });
    assert.equal(rig.player.generation, 2);
    assert.deepStrictEqual(rig.log, []);
    const a = rig.player.handle(clip("A"));
    await settle();
    rig.context.source("A").end();
    await a;
    assert.deepStrictEqual(rig.acks, [["A", null]]);
  });

  test("a source that cannot be stopped does not keep the others from stopping", async () => {
    const rig = makeRig();
    void rig.player.handle(clip("A"));
    await settle();
    const source = rig.context.source("A");
    source.stop = () => {
      throw new Error("InvalidStateError");
    };
    rig.player.stop();
    // A's work never ends (its source never reports an end), yet C starts at once.
    const c = rig.player.handle(clip("C"));
    await settle();
    rig.context.source("C").end();
    await c;
    assert.deepStrictEqual(rig.acks, [["C", null]]);
  });
});

describe("failures are acknowledged with their text", () => {
  const cases: Array<{ what: string; arrange(rig: Rig): void; error: string }> = [
    {
      what: "a decoding error's message",
      arrange: (rig) => rig.context.decodeFailures.set("A", new Error("Unable to decode audio data")),
      error: "Unable to decode audio data",
    },
    {
      what: "a message of two lines, joined by one space",
      arrange: (rig) => rig.context.decodeFailures.set("A", new Error("first\r\n\r\nsecond")),
      error: "first second",
    },
    {
      what: "a failure value that is a text",
      arrange: (rig) => rig.context.decodeFailures.set("A", "no decoder"),
      error: "Audio playback failed",
    },
    {
      what: "a source that fails to start",
      arrange: (rig) => (rig.context.failNextStart = new Error("cannot start")),
      error: "cannot start",
    },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      const rig = makeRig();
      c.arrange(rig);
      await rig.player.handle(clip("A"));
      assert.deepStrictEqual(rig.acks, [["A", c.error]]);
      // A source that failed to start is no longer active: a stop has nothing to stop.
      rig.player.stop();
      assert.ok(!rig.log.some((line) => line.startsWith("stop")), JSON.stringify(rig.log));
    });
  }

  test("bytes that are no byte values", async () => {
    const rig = makeRig();
    await rig.player.handle({ action: "play", id: "A", bytes: [82, 300] });
    assert.deepStrictEqual(rig.acks, [["A", "The clip's audio bytes are malformed"]]);
    assert.deepStrictEqual(rig.log, ['ack A "The clip\'s audio bytes are malformed"']);
  });
});

describe("a failed acknowledgement", () => {
  const cases: Array<[what: string, failure: unknown, second: string]> = [
    ["a refusal text", "audio_playback_completed not allowed on window audio", "Audio playback failed"],
    ["an AppError object", { code: "x", source: "tts", message: "no" }, "Audio playback failed"],
    ["an error object", new Error("the channel is closed"), "the channel is closed"],
  ];
  for (const [what, failure, second] of cases) {
    test(`with null, by ${what}, is followed by one with "${second}"`, async () => {
      const rig = makeRig();
      hold(rig, "A null").reject(failure);
      const a = rig.player.handle(clip("A"));
      await settle();
      rig.context.source("A").end();
      await a;
      assert.deepStrictEqual(rig.acks, [["A", null], ["A", second]]);
    });
  }

  test("with an error text ends that item's work; the next clip still plays", async () => {
    const rig = makeRig();
    rig.context.decodeFailures.set("A", new Error("Unable to decode audio data"));
    hold(rig, 'A "Unable to decode audio data"').reject("refused");
    const a = rig.player.handle(clip("A"));
    const b = rig.player.handle(clip("B"));
    await assert.rejects(a, (failure) => failure === "refused");
    await settle();
    rig.context.source("B").end();
    await b;
    assert.deepStrictEqual(rig.acks, [["A", "Unable to decode audio data"], ["B", null]]);
  });
});

describe("a suspended audio context", () => {
  test("is resumed before the clip is decoded, which then plays as usual", async () => {
    const rig = makeRig();
    rig.context.state = "suspended";
    const a = rig.player.handle(clip("A"));
    await settle();
    rig.context.source("A").end();
    await a;
    assert.deepStrictEqual(rig.log, ["resume", "decode A", "start A", "end A", "ack A null"]);
  });
});

describe("an idle player", () => {
  test("suspends its context once the idle wait ends, and the next clip resumes it", async () => {
    const rig = makeRig();
    const a = rig.player.handle(clip("A"));
    await settle();
    assert.equal(rig.idle.waiting, false, "the wait started while a clip played");
    rig.context.source("A").end();
    await a;
    await settle();
    assert.equal(rig.idle.waiting, true);
    rig.idle.fire();
    await settle();
    const b = rig.player.handle(clip("B"));
    await settle();
    rig.context.source("B").end();
    await b;
    assert.deepStrictEqual(rig.log, [
      "decode A", "start A", "end A", "ack A null",
      "suspend", "suspended",
      "resume", "decode B", "start B", "end B", "ack B null",
    ]);
  });

  test("keeps its context running when a clip comes before the wait ends", async () => {
    const rig = makeRig();
    const a = rig.player.handle(clip("A"));
    await settle();
    rig.context.source("A").end();
    await a;
    await settle();
    const b = rig.player.handle(clip("B"));
    assert.equal(rig.idle.waiting, false, "a queued clip left the wait running");
    rig.idle.fire();
    await settle();
    rig.context.source("B").end();
    await b;
    assert.deepStrictEqual(rig.log, ["decode A", "start A", "end A", "ack A null", "decode B", "start B", "end B", "ack B null"]);
  });

  test("lets a clip that comes during the suspension wait for it, then resume", async () => {
    const rig = makeRig();
    const a = rig.player.handle(clip("A"));
    await settle();
    rig.context.source("A").end();
    await a;
    await settle();
    const suspension = new Deferred();
    rig.context.heldSuspend = suspension;
    rig.idle.fire();
    await settle();
    const b = rig.player.handle(clip("B"));
    await settle();
    assert.deepStrictEqual(rig.log.slice(4), ["suspend"], "B was decoded while the context suspended");
    suspension.resolve();
    await settle();
    rig.context.source("B").end();
    await b;
    assert.deepStrictEqual(rig.log.slice(4), ["suspend", "suspended", "resume", "decode B", "start B", "end B", "ack B null"]);
  });

  test("waits again once a stop has silenced the clip it played", async () => {
    const rig = makeRig();
    const a = rig.player.handle(clip("A"));
    await settle();
    rig.player.stop();
    await a;
    await settle();
    assert.equal(rig.idle.waiting, true);
    rig.idle.fire();
    await settle();
    assert.deepStrictEqual(rig.log, ["decode A", "start A", "stop A", "suspend", "suspended"]);
    assert.deepStrictEqual(rig.acks, []);
  });
});
