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
  decodeAudioData(data: ArrayBuffer): Promise<AudioBuffer>;
  createBufferSource(): AudioBufferSourceNode;
}

type PlayMessage = Extract<PlayerMessage, { kind: "play" }>;

export class AudioPlayer {
  // Created once per page load, used for every clip, never closed.
  readonly context: PlayerContext;
  readonly completed: PlaybackCompleted;
  // The completion of the last item queued, never failing.
  #queueTail: Promise<void> = Promise.resolve();
  #generation = 0;
  // Started and not yet ended.
  readonly #activeSources = new Set<AudioBufferSourceNode>();

  constructor(context: PlayerContext, completed: PlaybackCompleted) {
    this.context = context;
    this.completed = completed;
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
    const work = this.#queueTail.then(() => this.#work(message, generation));
    this.#queueTail = work.catch(() => undefined);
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
  }

  // Decodes and plays one clip; completes when it has ended, or after decoding without playing
  // when the item has gone stale meanwhile.
  async play(message: PlayMessage, generation: number): Promise<void> {
    const bytes = clipBytes(message.bytes);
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
