import type { UsagePhase, UsageSnapshot } from "../../bootstrap/payload_types.ts";

// The account's time as the usage view knows it: the remaining seconds and, when the account
// names one, the end of its period (a date-time text as received).
export interface AccountEntry {
  remainingSeconds: number;
  periodEnd?: string;
}

// What the gauge's data-usage-phase carries: a usage phase, or one of the three looks the view
// has without a usage.
export type GaugePhase = UsagePhase | "loading" | "unavailable";

export interface UsageTexts {
  // The gauge's tooltip and accessible name.
  short: string;
  // The line of the settings dialog's Usage panel.
  long: string;
}

// Whole seconds as m:ss, or h:mm:ss from one hour on; anything but a finite number of at least
// 0 counts as 0.
export function formatRemaining(value: number): string {
  const total = Number.isFinite(value) && value >= 0 ? Math.floor(value) : 0;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, "0");
  if (hours > 0) return `${hours}:${String(minutes).padStart(2, "0")}:${seconds}`;
  return `${minutes}:${seconds}`;
}

// A date-time in the page's locale form, or the text as received when it names none.
export function formatPeriodEnd(text: string): string {
  const time = Date.parse(text);
  return Number.isNaN(time) ? text : new Date(time).toLocaleString();
}

function periodPart(account: AccountEntry | null): string {
  const end = account?.periodEnd;
  return end === undefined || end === "" ? "" : ` Period ends ${formatPeriodEnd(end)}.`;
}

function baseText(account: AccountEntry | null): string {
  const remaining =
    account === null ? "Remaining unavailable" : `${formatRemaining(account.remainingSeconds)} remaining`;
  return `${remaining}.${periodPart(account)}`;
}

const k_no_usage_remains = "No usage remains.";

// The first row whose condition holds decides.
export function usageTexts(
  usage: UsageSnapshot | null,
  account: AccountEntry | null,
  loading: boolean,
): UsageTexts {
  if (usage === null && account === null) {
    return loading
      ? { short: "Checking usage…", long: "Loading account usage." }
      : { short: "Usage unavailable", long: "Usage information is temporarily unavailable." };
  }
  if (account !== null && account.remainingSeconds === 0) {
    return { short: "No usage available", long: `${k_no_usage_remains}${periodPart(account)}` };
  }
  if (usage === null) return { short: "Usage ready", long: baseText(account) };
  switch (usage.phase) {
    case "active":
      return { short: "Usage active", long: baseText(account) };
    case "recovering":
      return {
        short: "Reconnecting",
        long: `${baseText(account)} Connection interrupted; usage is recovering.`,
      };
    case "exhausted":
      return { short: "No usage available", long: `${k_no_usage_remains}${periodPart(account)}` };
    case "prepared":
      return { short: "Usage starting", long: baseText(account) };
    case "stopped":
      return { short: "Usage ready", long: baseText(account) };
  }
}

export function gaugePhase(
  usage: UsageSnapshot | null,
  account: AccountEntry | null,
  loading: boolean,
): GaugePhase {
  if (account !== null && account.remainingSeconds === 0) return "exhausted";
  if (usage !== null) return usage.phase;
  if (loading) return "loading";
  return account === null ? "unavailable" : "stopped";
}

// The seconds left of the 60-second recovery window that began at `since`, never below 0.
export function recoverySecondsLeft(since: number, now: number): number {
  return Math.max(0, 60 - Math.floor((now - since) / 1000));
}
