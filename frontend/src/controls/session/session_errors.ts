// The texts the status line shows for a failure, and the one failure the session controller
// treats on its own: a time source that another device holds.

import { errorMessage } from "../error_message.ts";

export const k_source_in_use_text =
  "This time source is already in use on another device. Stop it there or retry in about 15 seconds.";
export const k_session_fallback_text = "The session could not be restarted. Please retry.";

// Matched anywhere, without regard to case; the wildcard stops at a line break.
const k_no_usage = /(?:usage|allowance).*(?:exhausted|unavailable|used up)|no (?:usage|time)|(?:lease_exhausted|usage_exhausted)/i;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

function isText(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "";
}

export function isSourceInUse(error: unknown): boolean {
  return isObject(error) && error["code"] === "entitlement_in_use";
}

// An AppError, any object with a code or message, an exception, or a text.
export function sessionErrorText(error: unknown): string {
  if (isSourceInUse(error)) return k_source_in_use_text;
  const message = errorMessage(error);
  if (message !== null) return message;
  if (isText(error)) return error;
  return k_session_fallback_text;
}

// Whether an error text says that no usage is left, so that the status line says so briefly.
export function isNoUsageText(text: string): boolean {
  return k_no_usage.test(text);
}
