import { secondsLeft } from "./auth_format.ts";

// The challenges already regenerated automatically. It only grows, for the life of its owner, so
// that each challenge is replaced automatically at most once: a challenge that is sent again after
// its automatic regenerate keeps showing "Code expired" until the user acts.
export class RegenerateGuard {
  readonly #regenerated = new Set<string>();

  shouldRegenerate(challengeId: string, expiresAt: unknown, now: number): boolean {
    if (secondsLeft(expiresAt, now) > 0) return false;
    if (this.#regenerated.has(challengeId)) return false;
    this.#regenerated.add(challengeId);
    return true;
  }
}
