import type {
  AccountEntitlement,
  EntitlementSource,
  SessionPhase,
  SessionSnapshot,
  UsagePhase,
  UsageSnapshot,
} from "./payload_types.ts";

// Shape checks for the payloads the pages rely on most. Each check returns the page-side shape or
// throws an Error whose message names what was wrong; within one check the first test that fails
// decides the message, so the order of the tests below is part of the contract.

type JsonObject = Record<string, unknown>;

const k_session_phases: readonly SessionPhase[] = [
  "idle",
  "starting",
  "running",
  "stopping",
  "error",
];
const k_usage_phases: readonly UsagePhase[] = [
  "stopped",
  "prepared",
  "active",
  "recovering",
  "exhausted",
];
const k_source_types: readonly EntitlementSource["type"][] = ["account", "wallet"];

function fail(message: string): never {
  throw new Error(message);
}

// `includes` over a fixed list rather than `in` over an object, so that inherited names such as
// "constructor" never pass for a phase.
function isOneOf<T extends string>(value: unknown, allowed: readonly T[]): value is T {
  return typeof value === "string" && (allowed as readonly string[]).includes(value);
}

export function requireObject(value: unknown, what: string): JsonObject {
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    fail(`Invalid ${what}`);
  }
  return value as JsonObject;
}

export function requireNonNegativeNumber(value: unknown, what: string): number {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) {
    fail(`Invalid ${what}`);
  }
  return value;
}

export function optionalNonNegativeNumber(value: unknown, what: string): number | undefined {
  if (value === null || value === undefined) {
    return undefined;
  }
  return requireNonNegativeNumber(value, what);
}

export function optionalString(value: unknown, what: string): string | undefined {
  if (value === null || value === undefined) {
    return undefined;
  }
  if (typeof value !== "string") {
    fail(`Invalid ${what}`);
  }
  return value;
}

// Arrays are objects here on purpose: an array passes the first test and fails on its `type`.
export function parseEntitlementSource(value: unknown): EntitlementSource {
  if (typeof value !== "object" || value === null) {
    fail("Invalid entitlement source");
  }
  const record = value as JsonObject;
  const type = record["type"];
  const id = record["id"];
  if (!isOneOf(type, k_source_types) || typeof id !== "string" || id.length === 0) {
    fail("Invalid entitlement source");
  }
  return { type, id };
}

export function parseSessionSnapshot(value: unknown): SessionSnapshot {
  // An array is let through here and refused by the phase test.
  if (typeof value !== "object" || value === null) {
    fail("Invalid session snapshot");
  }
  const record = value as JsonObject;
  if (!isOneOf(record["phase"], k_session_phases)) {
    fail("Invalid session phase");
  }
  const snapshot: SessionSnapshot = { ...record, phase: record["phase"] };
  // Absent means no key at all; a null source is a malformed one.
  if (record["source"] === undefined) {
    delete snapshot.source;
  } else {
    snapshot.source = parseEntitlementSource(record["source"]);
  }
  return snapshot;
}

export function parseUsageSnapshot(value: unknown): UsageSnapshot {
  const record = requireObject(value, "usage snapshot");
  const phase = record["phase"];
  if (!isOneOf(phase, k_usage_phases)) {
    fail("Invalid usage phase");
  }
  const leaseId = optionalString(record["leaseId"], "leaseId");
  const leaseVersion = optionalNonNegativeNumber(record["leaseVersion"], "leaseVersion");
  const billableSeconds = requireNonNegativeNumber(record["billableSeconds"], "billableSeconds");
  const lastHeartbeatAt = optionalString(record["lastHeartbeatAt"], "lastHeartbeatAt");
  const remainingSeconds = optionalNonNegativeNumber(
    record["remainingSeconds"],
    "remainingSeconds",
  );
  // Exactly these keys, and only those that carry a value: absent stays absent.
  const snapshot: UsageSnapshot = { phase, billableSeconds };
  if (leaseId !== undefined) snapshot.leaseId = leaseId;
  if (leaseVersion !== undefined) snapshot.leaseVersion = leaseVersion;
  if (lastHeartbeatAt !== undefined) snapshot.lastHeartbeatAt = lastHeartbeatAt;
  if (remainingSeconds !== undefined) snapshot.remainingSeconds = remainingSeconds;
  return snapshot;
}

function parseEntitlement(value: unknown): AccountEntitlement {
  const record = requireObject(value, "entitlement");
  const source = parseEntitlementSource(requireObject(record["source"], "entitlement source"));
  const displayName = record["displayName"];
  if (typeof displayName !== "string") {
    fail("Invalid entitlement displayName");
  }
  const remainingSeconds = requireNonNegativeNumber(record["remainingSeconds"], "remainingSeconds");
  const periodEnd = optionalString(record["periodEnd"], "periodEnd");
  const entitlement: AccountEntitlement = { source, displayName, remainingSeconds };
  if (periodEnd !== undefined) entitlement.periodEnd = periodEnd;
  return entitlement;
}

export function parseEntitlements(value: unknown): AccountEntitlement[] {
  if (!Array.isArray(value)) {
    fail("Invalid entitlements");
  }
  // The first malformed element fails the whole list.
  return value.map((element: unknown) => parseEntitlement(element));
}
