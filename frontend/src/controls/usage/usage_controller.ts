import type { IpcClient } from "../../bootstrap/ipc_client.ts";
import type { Unlisten } from "../../bootstrap/ipc_transport.ts";
import type { AccountEntitlement, EntitlementSource, UsageSnapshot } from "../../bootstrap/payload_types.ts";
import { recoverySecondsLeft, type AccountEntry } from "./usage_format.ts";
import type { UsageView } from "./usage_view.ts";

// The one time source this page offers: the signed-in account.
export function accountSource(): EntitlementSource {
  return { type: "account", id: "authenticated-account" };
}

// What the session controller asks of the usage controller before it starts a session.
export interface UsageGate {
  canStart(source?: EntitlementSource | null): boolean;
  selectedSource(): EntitlementSource | null;
  blockSource(source: EntitlementSource, reason: string): void;
}

const k_recovery_redraw_ms = 1000;

// Follows the back end's usage snapshots (events and fetches) and the first entry of the
// account's entitlement list, shows them through the view, and is the gate that decides whether
// a session may start now and with which source. A fetched usage is applied only when no usage
// event arrived while it was in flight; a fetched list is merged only when no later fetch began.
export class UsageController implements UsageGate {
  readonly #client: IpcClient;
  readonly #view: UsageView;
  readonly #changed: () => void;
  readonly #now: () => number;
  #usage: UsageSnapshot | null = null;
  #account: AccountEntry | null = null;
  #signedIn = false;
  #blocked = true;
  #destroyed = false;
  #usageEvents = 0;
  #fetches = 0;
  #recoveringSince: number | null = null;
  #recoveryTimer: ReturnType<typeof setInterval> | null = null;
  readonly #unlisten: Unlisten[] = [];

  constructor(
    client: IpcClient,
    view: UsageView,
    changed: () => void = () => undefined,
    now: () => number = () => Date.now(),
  ) {
    this.#client = client;
    this.#view = view;
    this.#changed = changed;
    this.#now = now;
  }

  async init(): Promise<void> {
    this.#view.render(null, null, true);
    await this.#listen((handler) => this.#client.onUsageState(handler), (s) => this.#handle(s, true));
    await this.#listen(
      (handler) => this.#client.onUsageExhausted(handler),
      (s) => this.#handle({ ...s, phase: "exhausted" }, true),
    );
    if (this.#destroyed) return;
    const events = this.#usageEvents;
    const fetch = ++this.#fetches;
    let usage: UsageSnapshot;
    let entitlements: AccountEntitlement[];
    try {
      [usage, entitlements] = await Promise.all([
        this.#client.getUsageState(),
        this.#client.getEntitlements(),
      ]);
    } catch {
      if (!this.#destroyed && this.#usageEvents === events && this.#fetches === fetch) {
        this.#renderUnavailable();
      }
      return;
    }
    if (this.#destroyed) return;
    if (this.#fetches === fetch) this.#mergeEntitlement(entitlements);
    if (this.#usageEvents === events) this.#handle(usage, false);
    else this.#render();
  }

  setAuthEnabled(signedIn: boolean): void {
    if (this.#destroyed || signedIn === this.#signedIn) return;
    this.#signedIn = signedIn;
    if (signedIn) {
      void this.#refresh();
      return;
    }
    this.#usage = null;
    this.#account = null;
    this.#recoveringSince = null;
    this.#stopRecoveryTimer();
    this.#renderUnavailable();
  }

  // The answer does not depend on the source: the account is the only one offered.
  canStart(_source?: EntitlementSource | null): boolean {
    return !this.#destroyed && this.#signedIn && !this.#blocked && this.#usage?.phase === "stopped";
  }

  selectedSource(): EntitlementSource | null {
    return this.#signedIn ? accountSource() : null;
  }

  // The back end found the source in use elsewhere: no start until a usage snapshot is applied.
  blockSource(_source: EntitlementSource, _reason: string): void {
    if (this.#destroyed) return;
    this.#blocked = true;
    this.#view.render(null, this.#account, false);
    this.#changed();
    void this.#refresh();
  }

  destroy(): void {
    if (this.#destroyed) return;
    this.#destroyed = true;
    this.#stopRecoveryTimer();
    for (const end of this.#unlisten.splice(0)) end();
    this.#view.destroy();
  }

  async #listen(
    subscribe: (handler: (s: UsageSnapshot) => void) => Promise<Unlisten>,
    handler: (s: UsageSnapshot) => void,
  ): Promise<void> {
    const end = await subscribe(handler);
    if (this.#destroyed) end();
    else this.#unlisten.push(end);
  }

  async #refresh(): Promise<void> {
    const events = this.#usageEvents;
    const fetch = ++this.#fetches;
    const [usage, entitlements] = await Promise.allSettled([
      this.#client.getUsageState(),
      this.#client.getEntitlements(),
    ]);
    if (this.#destroyed || !this.#signedIn) return;
    if (entitlements.status === "fulfilled" && this.#fetches === fetch) {
      this.#mergeEntitlement(entitlements.value);
    }
    if (usage.status === "fulfilled" && this.#usageEvents === events) this.#handle(usage.value, false);
    else if (this.#usage === null && this.#account === null) this.#renderUnavailable();
    else this.#render();
  }

  #handle(snapshot: UsageSnapshot, isEvent: boolean): void {
    if (this.#destroyed) return;
    if (isEvent) this.#usageEvents += 1;
    this.#usage = snapshot;
    if (snapshot.remainingSeconds !== undefined) {
      this.#account = withPeriodEnd(snapshot.remainingSeconds, this.#account?.periodEnd);
    }
    this.#blocked = false;
    if (snapshot.phase === "recovering") {
      this.#recoveringSince ??= this.#now();
      this.#recoveryTimer ??= setInterval(() => this.#render(), k_recovery_redraw_ms);
    } else {
      this.#recoveringSince = null;
      this.#stopRecoveryTimer();
    }
    this.#render();
  }

  #mergeEntitlement(entitlements: AccountEntitlement[]): void {
    const first = entitlements[0];
    if (first === undefined) return;
    this.#account = withPeriodEnd(this.#usage?.remainingSeconds ?? first.remainingSeconds, first.periodEnd);
  }

  #render(): void {
    const recovery =
      this.#recoveringSince === null ? null : recoverySecondsLeft(this.#recoveringSince, this.#now());
    this.#view.render(this.#usage, this.#account, false, recovery);
    this.#changed();
  }

  #renderUnavailable(): void {
    this.#blocked = true;
    this.#view.render(null, this.#account, false);
    this.#changed();
  }

  #stopRecoveryTimer(): void {
    if (this.#recoveryTimer === null) return;
    clearInterval(this.#recoveryTimer);
    this.#recoveryTimer = null;
  }
}

function withPeriodEnd(remainingSeconds: number, periodEnd: string | undefined): AccountEntry {
  return periodEnd === undefined ? { remainingSeconds } : { remainingSeconds, periodEnd };
}
