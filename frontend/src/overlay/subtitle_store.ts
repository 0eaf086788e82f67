import type { SubtitleUpdate } from "../bootstrap/payload_types.ts";

// The subtitle lines the overlay keeps: at most six, oldest first, merged by id. A final line
// leaves 15 s after its last update; a partial line never leaves by time, only when six newer
// ids push it out.

export const k_final_line_lifetime_ms = 15_000;
export const k_most_lines = 6;

interface StoreEntry {
  update: SubtitleUpdate;
  // Absent for a partial line.
  expiresAt?: number;
}

export class SubtitleStore {
  // Insertion-ordered: deleting and setting an id moves it to the newest end.
  readonly #entries = new Map<string, StoreEntry>();
  readonly #now: () => number;

  constructor(now: () => number = Date.now) {
    this.#now = now;
  }

  apply(update: SubtitleUpdate): void {
    this.#entries.delete(update.id);
    const entry: StoreEntry = { update };
    if (update.isFinal) entry.expiresAt = this.#now() + k_final_line_lifetime_ms;
    this.#entries.set(update.id, entry);
    while (this.#entries.size > k_most_lines) {
      const oldest = this.#entries.keys().next().value as string;
      this.#entries.delete(oldest);
    }
  }

  expire(at: number = this.#now()): void {
    for (const [id, entry] of this.#entries) {
      if (entry.expiresAt !== undefined && entry.expiresAt <= at) this.#entries.delete(id);
    }
  }

  // How long until the next kept line leaves, by the store's clock (0 when one is due); undefined
  // while no kept line can leave by time.
  msUntilNextExpiry(): number | undefined {
    let next: number | undefined;
    for (const entry of this.#entries.values()) {
      if (entry.expiresAt !== undefined && (next === undefined || entry.expiresAt < next)) next = entry.expiresAt;
    }
    return next === undefined ? undefined : Math.max(0, next - this.#now());
  }

  history(): SubtitleUpdate[] {
    this.expire();
    return [...this.#entries.values()].map((entry) => entry.update);
  }
}
