// Plays the clips the back end sends on the playback channel and acknowledges each one. For now
// it only holds what it is built over; messages are accepted and dropped.
export type PlaybackCompleted = (id: string, error: string | null) => Promise<unknown>;

export class AudioPlayer {
  readonly context: AudioContext;
  readonly completed: PlaybackCompleted;

  constructor(context: AudioContext, completed: PlaybackCompleted) {
    this.context = context;
    this.completed = completed;
  }

  async handle(_message: unknown): Promise<void> {
    return undefined;
  }
}
