import { playbackErrorText } from "./playback_error_text.ts";
import { clipBytes, readPlayerMessage, type PlayerMessage } from "./player_message.ts";

// Plays the clips the back end sends on the playback channel, strictly one after another, and
// acknowledges each one; a stop silences the page at once and discards what was queued.
//
// Every queued item remembers the generation it was queued at; a stop advances the generation,
// which makes every item queued or under way stale. A stale item plays nothing and is never
// acknowledged: the back end ends its waits itself when it sends the stop.

// Sends `audio_playback_completed`: null when the clip played to its end, else an error text.
// Completes when the back end has answered.
export type PlaybackCompleted = (id: string, error: string | null) => Promise<unknown>;

// What the player uses of its audio context, so that its logic runs over a stand-in as well.
export interface PlayerContext {
  readonly state: AudioContextState;
  readonly destination: AudioNode;
  resume(): Promise<void>;
  suspend(): Promise<void>;
  decodeAudioData(data: ArrayBuffer): Promise<AudioBuffer>;
  createBufferSource(): AudioBufferSourceNode;
}

type PlayMessage = Extract<PlayerMessage, { kind: "play" }>;

// A running context renders silence for as long as it runs, which costs the machine CPU and keeps
// a stream open on the sound server: once the player has had nothing to do for this long it
// suspends the context, and the next clip resumes it. The wait lets what the sound server has
// buffered of the last clip play out first.
export const k_idle_suspend_ms = 1000;

// Runs `fire` once after a wait; a new start or a cancel drops the wait under way.
export interface IdleTimer {
  start(fire: () => void): void;
  cancel(): void;
}

export function delayTimer(ms: number): IdleTimer {
  let handle: ReturnType<typeof setTimeout> | undefined;
  const cancel = (): void => {
    if (handle !== undefined) clearTimeout(handle);
    handle = undefined;
  };
  return {
    start(fire: () => void): void {
      cancel();
      handle = setTimeout(() => {
        handle = undefined;
        fire();
      }, ms);
    },
    cancel,
  };
}

export class AudioPlayer {
  // Created once per page load, used for every clip, never closed; suspended while idle.
  readonly context: PlayerContext;
  readonly completed: PlaybackCompleted;
  readonly #idle: IdleTimer;
  // Items queued whose work has not yet ended, stale ones included.
  #pending = 0;
  // The suspension under way, which a clip waits for before it resumes the context.
  #suspension: Promise<void> | null = null;
  // The completion of the last item queued, never failing.
  #queueTail: Promise<void> = Promise.resolve();
  #generation = 0;
  // Started and not yet ended.
  readonly #activeSources = new Set<AudioBufferSourceNode>();

  constructor(
    context: PlayerContext,
    completed: PlaybackCompleted,
    idle: IdleTimer = delayTimer(k_idle_suspend_ms),
  ) {
    this.context = context;
    this.completed = completed;
    this.#idle = idle;
  }

  get generation(): number {
    return this.#generation;
  }

  // A stop takes effect before this returns; a clip completes with its whole work.
  handle(message: unknown): Promise<void> {
    const read = readPlayerMessage(message);
    if (read.kind === "stop") {
      this.stop();
      return Promise.resolve();
    }
    return this.enqueue(read);
  }

  // Queues one clip behind the work of the one before it, its acknowledgement included; the
  // result completes when this clip's play and acknowledgement are done. A failed item never
  // holds up or fails the items behind it.
  enqueue(message: PlayMessage): Promise<void> {
    const generation = this.#generation;
    this.#pending += 1;
    this.#idle.cancel();
    const work = this.#queueTail.then(() => this.#work(message, generation));
    this.#queueTail = work.catch(() => undefined);
    void this.#queueTail.then(() => {
      this.#pending -= 1;
      this.#idleIfDone();
    });
    return work;
  }

  stop(): void {
    this.#generation += 1;
    for (const source of this.#activeSources) {
      try {
        source.stop();
      } catch {
        // One source that cannot be stopped must not keep the others sounding.
      }
    }
    this.#activeSources.clear();
    // What is queued after the stop starts at once; the stale items run out on their own.
    this.#queueTail = Promise.resolve();
    this.#idleIfDone();
  }

  // Decodes and plays one clip; completes when it has ended, or after decoding without playing
  // when the item has gone stale meanwhile.
  async play(message: PlayMessage, generation: number): Promise<void> {
    const bytes = clipBytes(message.bytes);
    if (this.#suspension !== null) await this.#suspension;
    if (this.context.state === "suspended") await this.context.resume();
    const decoded = await this.context.decodeAudioData(bytes.buffer.slice(0));
    if (this.#isStale(generation)) return;
    const source = this.context.createBufferSource();
    this.#activeSources.add(source);
    try {
      source.buffer = decoded;
      source.connect(this.context.destination);
      const ended = new Promise<void>((resolve) => {
        source.onended = () => {
          this.#activeSources.delete(source);
          resolve();
        };
      });
      source.start();
      await ended;
    } catch (error) {
      this.#activeSources.delete(source);
      throw error;
    }
  }

  // With no item left, the idle wait starts; at its end the context is suspended, unless an item
  // came meanwhile (which cancels the wait) or the context does not run.
  #idleIfDone(): void {
    if (this.#pending > 0) return;
    this.#idle.start(() => {
      if (this.#pending > 0 || this.context.state !== "running") return;
      const suspension = this.context.suspend().catch(() => undefined);
      this.#suspension = suspension;
      void suspension.then(() => {
        if (this.#suspension === suspension) this.#suspension = null;
      });
    });
  }

  #isStale(generation: number): boolean {
    return generation !== this.#generation;
  }

  // A failed play, or a failed acknowledgement with null, is acknowledged with the failure's
  // text; a failure of that acknowledgement ends the item's work and goes nowhere else.
  async #work(message: PlayMessage, generation: number): Promise<void> {
    if (this.#isStale(generation)) return;
    try {
      await this.play(message, generation);
      if (this.#isStale(generation)) return;
      await this.completed(message.id, null);
    } catch (failure) {
      if (this.#isStale(generation)) return;
      await this.completed(message.id, playbackErrorText(failure));
    }
  }
}
