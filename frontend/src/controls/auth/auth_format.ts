import type { DeviceAuthState } from "../../bootstrap/payload_types.ts";
import { errorMessage } from "../error_message.ts";

// The pure parts of the sign-in panel: the texts it shows for a challenge and the snapshot the page
// builds from a failed command.

export const k_failure_code = "desktop_auth_failed";
export const k_failure_message = "Desktop sign-in could not be completed. Please try again.";

// Groups of four characters from the start, the last one holding what remains, one space
// between groups; an empty code shows nothing.
export function groupManualCode(code: string): string {
  const groups: string[] = [];
  for (let at = 0; at < code.length; at += 4) groups.push(code.slice(at, at + 4));
  return groups.join(" ");
}

// Whole seconds left until `expiresAt` (a date-time text) at `now` (milliseconds since the epoch),
// rounded up and never below 0. An expiry that does not parse has none left.
export function secondsLeft(expiresAt: unknown, now: number): number {
  const expiry = typeof expiresAt === "string" ? Date.parse(expiresAt) : Number.NaN;
  if (!Number.isFinite(expiry)) return 0;
  return Math.max(0, Math.ceil((expiry - now) / 1000));
}

export function countdownText(expiresAt: unknown, now: number): string {
  const left = secondsLeft(expiresAt, now);
  return left === 0 ? "Code expired" : `Expires in ${left} sec`;
}

// The live dot's step while a code waits: it changes with the countdown's text, once a second,
// bright and dim in turn (dim on odd seconds left), and stays bright once the code has expired.
// A step instead of an endless animation: in a web view that paints in software, each frame of
// one recomposes the whole window, backdrop blurs included.
export type LiveDotStep = "bright" | "dim";
export function liveDotStep(expiresAt: unknown, now: number): LiveDotStep {
  return secondsLeft(expiresAt, now) % 2 === 1 ? "dim" : "bright";
}

// The error's own message when it carries a text one with more than white space in it (an Error,
// an AppError or any object with such a field), taken unchanged; the panel's sentence otherwise.
export function failureMessage(error: unknown): string {
  return errorMessage(error) ?? k_failure_message;
}

export function failureSnapshot(error: unknown): DeviceAuthState {
  return { status: "failed", code: k_failure_code, message: failureMessage(error) };
}
