// The text a failed clip is acknowledged with: one line, short enough for the back end's error
// value and the controls page's error box.

export const k_playback_failed_text = "Audio playback failed";
export const k_playback_error_limit = 160;

function isHighSurrogate(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}

// The message of an error object (a page exception, or one the web view raised, such as a
// decoding error); any other failure value gives the fixed text. Every run of CR and LF becomes
// one space, and the result keeps at most the first 160 UTF-16 code units. A cut that would end
// on the first half of a surrogate pair leaves that half out as well: a lone surrogate is not
// text the back end's JSON reader accepts, and the acknowledgement would be refused.
export function playbackErrorText(failure: unknown): string {
  const message = failure instanceof Error ? String(failure.message) : k_playback_failed_text;
  const line = message.replace(/[\r\n]+/g, " ");
  if (line.length <= k_playback_error_limit) return line;
  const end = isHighSurrogate(line.charCodeAt(k_playback_error_limit - 1))
    ? k_playback_error_limit - 1
    : k_playback_error_limit;
  return line.slice(0, end);
}
