import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  optionalNonNegativeNumber,
  optionalString,
  parseEntitlementSource,
  parseEntitlements,
  parseSessionSnapshot,
  parseUsageSnapshot,
  requireNonNegativeNumber,
  requireObject,
} from "../../src/bootstrap/payload_checks.ts";

// A case either yields `expected` (compared deeply, so a key that should be absent must be
// absent, not undefined) or fails with exactly `error`.
type Case = { name: string; value: unknown } & ({ expected: unknown } | { error: string });

function runCases(parse: (value: unknown) => unknown, cases: Case[]): void {
  for (const c of cases) {
    test(c.name, () => {
      if ("error" in c) {
        assert.throws(() => parse(c.value), { message: c.error });
      } else {
        assert.deepStrictEqual(parse(c.value), c.expected);
      }
    });
  }
}

const account = { type: "account", id: "authenticated-account" };

describe("requireObject", () => {
  runCases(
    (v) => requireObject(v, "thing"),
    [
      { name: "an object passes as it is", value: { a: 1 }, expected: { a: 1 } },
      { name: "an empty object passes", value: {}, expected: {} },
      { name: "null fails", value: null, error: "Invalid thing" },
      { name: "an array fails", value: [], error: "Invalid thing" },
      { name: "a number fails", value: 3, error: "Invalid thing" },
      { name: "a text fails", value: "{}", error: "Invalid thing" },
      { name: "a missing value fails", value: undefined, error: "Invalid thing" },
    ],
  );
});

describe("requireNonNegativeNumber", () => {
  runCases(
    (v) => requireNonNegativeNumber(v, "count"),
    [
      { name: "zero passes", value: 0, expected: 0 },
      { name: "a fraction passes", value: 1.5, expected: 1.5 },
      { name: "negative zero is not below zero", value: -0, expected: -0 },
      { name: "a large integer passes", value: 9223372036854775807, expected: 9223372036854775807 },
      { name: "a negative number fails", value: -1, error: "Invalid count" },
      { name: "a tiny negative fraction fails", value: -0.001, error: "Invalid count" },
      { name: "NaN fails", value: Number.NaN, error: "Invalid count" },
      { name: "infinity fails", value: Number.POSITIVE_INFINITY, error: "Invalid count" },
      { name: "a numeric text fails", value: "5", error: "Invalid count" },
      { name: "null fails", value: null, error: "Invalid count" },
      { name: "a missing value fails", value: undefined, error: "Invalid count" },
    ],
  );
});

describe("optionalNonNegativeNumber", () => {
  runCases(
    (v) => optionalNonNegativeNumber(v, "count"),
    [
      { name: "null is absent", value: null, expected: undefined },
      { name: "missing is absent", value: undefined, expected: undefined },
      { name: "a number passes", value: 2, expected: 2 },
      { name: "a negative number fails", value: -2, error: "Invalid count" },
      { name: "a text fails", value: "2", error: "Invalid count" },
      { name: "false is not absent", value: false, error: "Invalid count" },
    ],
  );
});

describe("optionalString", () => {
  runCases(
    (v) => optionalString(v, "label"),
    [
      { name: "null is absent", value: null, expected: undefined },
      { name: "missing is absent", value: undefined, expected: undefined },
      { name: "an empty text passes", value: "", expected: "" },
      { name: "a number fails", value: 1, error: "Invalid label" },
      { name: "an object fails", value: {}, error: "Invalid label" },
    ],
  );
});

describe("parseEntitlementSource", () => {
  runCases(parseEntitlementSource, [
    { name: "an account source passes", value: account, expected: account },
    { name: "a wallet source passes", value: { type: "wallet", id: "w" }, expected: { type: "wallet", id: "w" } },
    {
      name: "other keys are dropped",
      value: { type: "wallet", id: "w", balance: 3 },
      expected: { type: "wallet", id: "w" },
    },
    { name: "null fails", value: null, error: "Invalid entitlement source" },
    { name: "a text fails", value: "account", error: "Invalid entitlement source" },
    { name: "an array fails on its type", value: [], error: "Invalid entitlement source" },
    { name: "an unknown type fails", value: { type: "card", id: "c" }, error: "Invalid entitlement source" },
    { name: "a type in another case fails", value: { type: "Account", id: "c" }, error: "Invalid entitlement source" },
    { name: "a missing id fails", value: { type: "account" }, error: "Invalid entitlement source" },
    { name: "a number id fails", value: { type: "account", id: 7 }, error: "Invalid entitlement source" },
    { name: "an empty id fails", value: { type: "account", id: "" }, error: "Invalid entitlement source" },
  ]);
});

describe("parseSessionSnapshot", () => {
  const idle = {
    phase: "idle",
    langA: "en",
    langB: "ko",
    maxEndpointDelayMs: 1500,
    ttsEnabled: false,
    activeInputs: [],
    sttConnection: "disconnected",
  };
  runCases(parseSessionSnapshot, [
    { name: "a snapshot without source keeps source absent", value: idle, expected: idle },
    {
      name: "a source is rebuilt from type and id alone",
      value: { ...idle, phase: "running", source: { ...account, extra: true } },
      expected: { ...idle, phase: "running", source: account },
    },
    {
      name: "the other keys pass unchanged whatever their values",
      value: { phase: "error", langA: 5, activeInputs: "none", unknown: { deep: [1] } },
      expected: { phase: "error", langA: 5, activeInputs: "none", unknown: { deep: [1] } },
    },
    { name: "a null source fails", value: { ...idle, source: null }, error: "Invalid entitlement source" },
    {
      name: "a source with an empty id fails",
      value: { ...idle, source: { type: "account", id: "" } },
      error: "Invalid entitlement source",
    },
    { name: "an unknown phase fails", value: { ...idle, phase: "paused" }, error: "Invalid session phase" },
    { name: "a missing phase fails", value: { langA: "en" }, error: "Invalid session phase" },
    {
      name: "an inherited name is no phase",
      value: { phase: "constructor" },
      error: "Invalid session phase",
    },
    { name: "an array fails on its phase", value: [], error: "Invalid session phase" },
    { name: "null fails", value: null, error: "Invalid session snapshot" },
    { name: "a text fails", value: "idle", error: "Invalid session snapshot" },
    {
      name: "the phase is tested before the source",
      value: { phase: "paused", source: null },
      error: "Invalid session phase",
    },
  ]);

  test("the received object is not changed", () => {
    const received = { phase: "running", source: { ...account, extra: 1 } };
    parseSessionSnapshot(received);
    assert.deepStrictEqual(received, { phase: "running", source: { ...account, extra: 1 } });
  });
});

describe("parseUsageSnapshot", () => {
  const active = {
    phase: "active",
    leaseId: "lease-1",
    leaseVersion: 3,
    billableSeconds: 120,
    lastHeartbeatAt: "2026-01-01T00:00:00Z",
    remainingSeconds: 600,
  };
  runCases(parseUsageSnapshot, [
    { name: "a full snapshot passes", value: active, expected: active },
    {
      name: "null optional keys are absent",
      value: {
        phase: "stopped",
        leaseId: null,
        leaseVersion: null,
        billableSeconds: 0,
        lastHeartbeatAt: null,
        remainingSeconds: null,
      },
      expected: { phase: "stopped", billableSeconds: 0 },
    },
    {
      name: "a null leaseVersion yields no leaseVersion",
      value: { ...active, leaseVersion: null },
      expected: { phase: "active", leaseId: "lease-1", billableSeconds: 120, lastHeartbeatAt: "2026-01-01T00:00:00Z", remainingSeconds: 600 },
    },
    { name: "a fraction of remainingSeconds passes", value: { ...active, remainingSeconds: 1.5 }, expected: { ...active, remainingSeconds: 1.5 } },
    { name: "an extra key is dropped", value: { ...active, extra: "x" }, expected: active },
    { name: "a missing billableSeconds fails", value: { phase: "active" }, error: "Invalid billableSeconds" },
    { name: "a negative billableSeconds fails", value: { ...active, billableSeconds: -1 }, error: "Invalid billableSeconds" },
    { name: "an unknown phase fails", value: { ...active, phase: "paused" }, error: "Invalid usage phase" },
    { name: "a session phase is no usage phase", value: { ...active, phase: "idle" }, error: "Invalid usage phase" },
    { name: "an array fails as no object", value: [], error: "Invalid usage snapshot" },
    { name: "null fails", value: null, error: "Invalid usage snapshot" },
    { name: "a number leaseId fails", value: { ...active, leaseId: 1 }, error: "Invalid leaseId" },
    { name: "a text leaseVersion fails", value: { ...active, leaseVersion: "3" }, error: "Invalid leaseVersion" },
    { name: "a number lastHeartbeatAt fails", value: { ...active, lastHeartbeatAt: 0 }, error: "Invalid lastHeartbeatAt" },
    { name: "a negative remainingSeconds fails", value: { ...active, remainingSeconds: -1 }, error: "Invalid remainingSeconds" },
    // Each of these is wrong in two keys: the earlier test in the order of the check decides.
    { name: "the phase before billableSeconds", value: { phase: "x", billableSeconds: -1 }, error: "Invalid usage phase" },
    { name: "leaseId before leaseVersion", value: { ...active, leaseId: 1, leaseVersion: -1 }, error: "Invalid leaseId" },
    { name: "leaseVersion before billableSeconds", value: { ...active, leaseVersion: -1, billableSeconds: -1 }, error: "Invalid leaseVersion" },
    { name: "billableSeconds before lastHeartbeatAt", value: { ...active, billableSeconds: "1", lastHeartbeatAt: 1 }, error: "Invalid billableSeconds" },
    { name: "lastHeartbeatAt before remainingSeconds", value: { ...active, lastHeartbeatAt: 1, remainingSeconds: -1 }, error: "Invalid lastHeartbeatAt" },
  ]);
});

describe("parseEntitlements", () => {
  const entitlement = {
    source: account,
    displayName: "Quillora account",
    remainingSeconds: 3600,
    periodEnd: "2026-02-01T00:00:00Z",
  };
  runCases(parseEntitlements, [
    { name: "an empty list is valid", value: [], expected: [] },
    { name: "elements keep their order", value: [entitlement, { ...entitlement, displayName: "B" }], expected: [entitlement, { ...entitlement, displayName: "B" }] },
    {
      name: "a null periodEnd yields no periodEnd, extra keys are dropped",
      value: [{ ...entitlement, periodEnd: null, source: { ...account, x: 1 }, extra: 2 }],
      expected: [{ source: account, displayName: "Quillora account", remainingSeconds: 3600 }],
    },
    { name: "an object in place of the list fails", value: { 0: entitlement }, error: "Invalid entitlements" },
    { name: "null fails", value: null, error: "Invalid entitlements" },
    { name: "a null element fails", value: [null], error: "Invalid entitlement" },
    { name: "an array element fails", value: [[]], error: "Invalid entitlement" },
    { name: "a missing source fails", value: [{ ...entitlement, source: undefined }], error: "Invalid entitlement source" },
    { name: "an array source fails", value: [{ ...entitlement, source: [] }], error: "Invalid entitlement source" },
    { name: "a source with an empty id fails", value: [{ ...entitlement, source: { type: "account", id: "" } }], error: "Invalid entitlement source" },
    { name: "a number displayName fails", value: [{ ...entitlement, displayName: 1 }], error: "Invalid entitlement displayName" },
    { name: "a negative remainingSeconds fails", value: [{ ...entitlement, remainingSeconds: -5 }], error: "Invalid remainingSeconds" },
    { name: "a number periodEnd fails", value: [{ ...entitlement, periodEnd: 5 }], error: "Invalid periodEnd" },
    { name: "the source before the displayName", value: [{ ...entitlement, source: null, displayName: 1 }], error: "Invalid entitlement source" },
    { name: "the displayName before remainingSeconds", value: [{ ...entitlement, displayName: null, remainingSeconds: -1 }], error: "Invalid entitlement displayName" },
    { name: "remainingSeconds before periodEnd", value: [{ ...entitlement, remainingSeconds: -1, periodEnd: 1 }], error: "Invalid remainingSeconds" },
    {
      name: "the first failing element decides",
      value: [entitlement, { ...entitlement, remainingSeconds: -1 }, { ...entitlement, displayName: 2 }],
      error: "Invalid remainingSeconds",
    },
  ]);
});
