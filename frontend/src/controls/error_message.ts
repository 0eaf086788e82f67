// The message an error value carries when it says something: an exception's message, or the
// `message` text of any other object (an AppError, for one), unless it is empty or white space
// only. Each area of the controls page puts its own sentence in place of none.
export function errorMessage(error: unknown): string | null {
  if (typeof error !== "object" || error === null) return null;
  const message = (error as { message?: unknown }).message;
  return typeof message === "string" && message.trim() !== "" ? message : null;
}
