import type { IpcClient } from "../bootstrap/ipc_client.ts";
import { AudioPlayer } from "./audio_player.ts";

// The hidden audio window: one audio context and one player per page load, and the channel over
// which the back end sends them clips. The channel is registered once and never ended; a reload
// registers a new one in its place. A failed registration ends the bootstrap.
export async function mountAudioPage(client: IpcClient): Promise<void> {
  const context = new AudioContext();
  const player = new AudioPlayer(context, (id, error) => client.audioPlaybackCompleted(id, error));
  // Not waited for: a stop must reach the player at once, also while a clip is still playing.
  const channel = client.createPlaybackChannel((message) => {
    player.handle(message).catch(() => undefined);
  });
  await client.registerAudioPlayer(channel);
}
