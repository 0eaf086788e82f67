// `PlayerMessage` as the audio page reads it: what the back end's audio-player bridge sends on
// the playback channel. Only `action`, `id` and `bytes` are read; `format` is not.

// "stop" stops everything; any other action, or none, is a clip to play.
export type PlayerMessage =
  | { readonly kind: "stop" }
  | { readonly kind: "play"; readonly id: string; readonly bytes: unknown };

interface ReceivedMessage {
  action?: unknown;
  id?: unknown;
  bytes?: unknown;
}

// Any JSON value is read; what a clip lacks shows when it is played. `id` goes back in the clip's
// acknowledgement exactly as received: the back end always sends text and matches it by value.
export function readPlayerMessage(value: unknown): PlayerMessage {
  const received: ReceivedMessage = typeof value === "object" && value !== null ? value : {};
  if (received.action === "stop") return { kind: "stop" };
  return { kind: "play", id: received.id as string, bytes: received.bytes };
}

export const k_missing_bytes_text = "The clip has no audio bytes";
export const k_malformed_bytes_text = "The clip's audio bytes are malformed";

function isByteValue(value: unknown): boolean {
  return typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= 255;
}

// The clip's bytes from their JSON form, an array of integers 0 to 255. Anything else fails
// rather than being coerced into other bytes (a typed array would wrap 256 to 0 and read "7" as 7).
export function clipBytes(bytes: unknown): Uint8Array<ArrayBuffer> {
  if (bytes === undefined || bytes === null) throw new Error(k_missing_bytes_text);
  if (!Array.isArray(bytes)) throw new Error(k_malformed_bytes_text);
  const out = new Uint8Array(new ArrayBuffer(bytes.length));
  for (let i = 0; i < bytes.length; i += 1) {
    const value: unknown = bytes[i];
    if (!isByteValue(value)) throw new Error(k_malformed_bytes_text);
    out[i] = value as number;
  }
  return out;
}
