import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { IpcClient } from "../../src/bootstrap/ipc_client.ts";
import type { EventRecord, IpcTransport, PlaybackChannel } from "../../src/bootstrap/ipc_transport.ts";
import { logFrontend } from "../../src/bootstrap/log_frontend.ts";

// A transport that records what the client sends and answers from a script.
class RecordingTransport implements IpcTransport {
  readonly invoked: Array<{ command: string; args: Record<string, unknown> }> = [];
  readonly handlers = new Map<string, (record: EventRecord) => void>();
  readonly unlisten = () => undefined;
  answer: (command: string) => Promise<unknown> = async () => null;

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.invoked.push({ command, args });
    return this.answer(command);
  }

  async listen(eventName: string, handler: (record: EventRecord) => void): Promise<() => void> {
    this.handlers.set(eventName, handler);
    return this.unlisten;
  }

  channelFactory(): PlaybackChannel {
    return { onmessage: null };
  }

  deliver(eventName: string, payload: unknown): void {
    const handler = this.handlers.get(eventName);
    assert.ok(handler, `no subscription to ${eventName}`);
    handler({ event: eventName, payload });
  }
}

function makeClient(label = "controls") {
  const transport = new RecordingTransport();
  const reported: unknown[] = [];
  const client = new IpcClient(transport, () => label, { reportError: (e) => reported.push(e) });
  return { transport, client, reported };
}

const session = { phase: "idle", activeInputs: [] };
const usage = { phase: "active", billableSeconds: 1 };
const entitlements = [{ source: { type: "account", id: "a" }, displayName: "A", remainingSeconds: 1 }];
const channel: PlaybackChannel = { onmessage: null };

describe("IpcClient commands", () => {
  // What each member sends, and a reply that passes its check where it has one.
  const cases: Array<{
    call: (client: IpcClient) => Promise<unknown>;
    command: string;
    args: Record<string, unknown>;
    reply?: unknown;
  }> = [
    { call: (c) => c.diagnostic("frontend", "hello"), command: "diagnostic_log", args: { scope: "frontend", message: "hello" } },
    {
      call: (c) => c.startSession({ langA: "en", ttsEnabled: true }, { type: "account", id: "authenticated-account" }),
      command: "start_session",
      args: { settings: { langA: "en", ttsEnabled: true }, source: { type: "account", id: "authenticated-account" } },
      reply: session,
    },
    { call: (c) => c.stopSession(), command: "stop_session", args: {}, reply: session },
    { call: (c) => c.getSessionState(), command: "get_session_state", args: {}, reply: session },
    { call: (c) => c.getPlatformCapabilities(), command: "get_platform_capabilities", args: {} },
    { call: (c) => c.getOverlayState(), command: "get_overlay_state", args: {} },
    { call: (c) => c.setControlsMode(false), command: "set_controls_mode", args: { expanded: false } },
    {
      call: (c) => c.applySubtitlePreferences({ layout: "translation", fontSize: 24, visibleLines: 2, reset: false }),
      command: "apply_subtitle_preferences",
      args: { preferences: { layout: "translation", fontSize: 24, visibleLines: 2, reset: false } },
    },
    { call: (c) => c.startSystemAudio(), command: "start_system_audio", args: { filter: null } },
    { call: (c) => c.startSystemAudio(null), command: "start_system_audio", args: { filter: null } },
    { call: (c) => c.startSystemAudio("default-output"), command: "start_system_audio", args: { filter: "default-output" } },
    { call: (c) => c.stopSystemAudio(), command: "stop_system_audio", args: {} },
    { call: (c) => c.getAuthState(), command: "get_auth_state", args: {} },
    { call: (c) => c.beginAuthLogin(), command: "begin_auth_login", args: {} },
    { call: (c) => c.cancelAuthLogin(), command: "cancel_auth_login", args: {} },
    { call: (c) => c.logoutDevice(), command: "logout_device", args: {} },
    { call: (c) => c.getUsageState(), command: "get_usage_state", args: {}, reply: usage },
    { call: (c) => c.getEntitlements(), command: "get_entitlements", args: {}, reply: entitlements },
    { call: (c) => c.registerAudioPlayer(channel), command: "register_audio_player", args: { channel } },
    { call: (c) => c.audioPlaybackCompleted("clip-1", null), command: "audio_playback_completed", args: { id: "clip-1", error: null } },
    { call: (c) => c.audioPlaybackCompleted("clip-2", ""), command: "audio_playback_completed", args: { id: "clip-2", error: "" } },
  ];

  for (const c of cases) {
    test(`${c.command} ${JSON.stringify(c.args)} is sent as named`, async () => {
      const { transport, client } = makeClient();
      transport.answer = async () => c.reply ?? null;
      await c.call(client);
      assert.equal(transport.invoked.length, 1);
      const sent = transport.invoked[0]!;
      assert.equal(sent.command, c.command);
      // Deep equality alone would let a missing `filter` pass for `filter: undefined`.
      assert.deepStrictEqual(Object.keys(sent.args), Object.keys(c.args));
      assert.deepStrictEqual(sent.args, c.args);
      if ("channel" in c.args) assert.equal(sent.args["channel"], channel);
    });
  }

  test("the commands that answer null complete with null", async () => {
    const { transport, client } = makeClient();
    transport.answer = async () => null;
    assert.equal(await client.diagnostic("s", "m"), null);
    assert.equal(await client.setControlsMode(true), null);
    assert.equal(await client.registerAudioPlayer(channel), null);
  });

  test("a failure value reaches the caller unchanged", async () => {
    const appError = { code: "x", source: "session", message: "m", recoverable: true, suggestedAction: null };
    for (const failure of [appError, "command get_session_state is not allowed"]) {
      const { transport, client } = makeClient();
      transport.answer = () => Promise.reject(failure);
      await assert.rejects(client.getSessionState(), (error) => error === failure);
    }
  });

  test("a transport that throws at once still gives a rejected result", async () => {
    const { transport, client } = makeClient();
    transport.invoke = () => {
      throw new Error("no shell");
    };
    const result = client.getOverlayState();
    await assert.rejects(result, { message: "no shell" });
  });

  // A reply that fails its check fails the member exactly as a failed command would.
  const checked: Array<[string, (c: IpcClient) => Promise<unknown>, unknown, string]> = [
    ["start_session", (c) => c.startSession({}, { type: "account", id: "a" }), { phase: "done" }, "Invalid session phase"],
    ["stop_session", (c) => c.stopSession(), null, "Invalid session snapshot"],
    ["get_session_state", (c) => c.getSessionState(), { phase: "idle", source: null }, "Invalid entitlement source"],
    ["get_usage_state", (c) => c.getUsageState(), { phase: "gone" }, "Invalid usage phase"],
    ["get_entitlements", (c) => c.getEntitlements(), {}, "Invalid entitlements"],
  ];
  for (const [command, call, reply, message] of checked) {
    test(`a malformed ${command} reply fails with "${message}"`, async () => {
      const { transport, client } = makeClient();
      transport.answer = async () => reply;
      await assert.rejects(call(client), { message });
    });
  }

  test("unchecked replies come as received", async () => {
    const { transport, client } = makeClient();
    const odd = { status: "whatever", extra: [1] };
    transport.answer = async () => odd;
    assert.equal(await client.getAuthState(), odd);
    assert.equal(await client.stopSystemAudio(), odd);
  });
});

describe("IpcClient subscriptions", () => {
  const members: Array<[keyof IpcClient, string]> = [
    ["onSessionState", "session://state"],
    ["onSttConnection", "stt://connection"],
    ["onTtsState", "tts://state"],
    ["onSubtitle", "subtitle://update"],
    ["onOverlayState", "overlay://state"],
    ["onSubtitlePreferences", "preferences://subtitle"],
    ["onControlsSettings", "controls://settings"],
    ["onError", "app://error"],
    ["onAuthState", "auth://state"],
    ["onUsageState", "usage://state"],
    ["onUsageExhausted", "usage://exhausted"],
  ];
  const validPayload: Record<string, unknown> = {
    "session://state": session,
    "usage://state": usage,
    "usage://exhausted": { ...usage, phase: "exhausted" },
  };

  for (const [member, eventName] of members) {
    test(`${member} subscribes to ${eventName} and hands over the payload alone`, async () => {
      const { transport, client, reported } = makeClient();
      const received: unknown[] = [];
      const subscribe = client[member] as (handler: (payload: unknown) => void) => Promise<() => void>;
      const unlisten = await subscribe.call(client, (payload) => received.push(payload));
      assert.equal(unlisten, transport.unlisten);
      const payload = validPayload[eventName] ?? { any: "value" };
      transport.deliver(eventName, payload);
      assert.deepStrictEqual(received, [payload]);
      assert.deepStrictEqual(reported, []);
    });
  }

  const checkedEvents: Array<[keyof IpcClient, string, unknown, string, unknown]> = [
    ["onSessionState", "session://state", { phase: "?" }, "Invalid session phase", session],
    ["onUsageState", "usage://state", { phase: "later", billableSeconds: 1 }, "Invalid usage phase", usage],
    ["onUsageExhausted", "usage://exhausted", { phase: "exhausted" }, "Invalid billableSeconds", usage],
  ];
  for (const [member, eventName, bad, message, good] of checkedEvents) {
    test(`a malformed ${eventName} is not delivered and the next one is`, async () => {
      const { transport, client, reported } = makeClient();
      const received: unknown[] = [];
      const subscribe = client[member] as (handler: (payload: unknown) => void) => Promise<() => void>;
      await subscribe.call(client, (payload) => received.push(payload));
      transport.deliver(eventName, bad);
      assert.deepStrictEqual(received, []);
      assert.equal(reported.length, 1);
      assert.equal((reported[0] as Error).message, message);
      transport.deliver(eventName, good);
      assert.equal(received.length, 1);
    });
  }

  test("a playback channel carries the handler as its onmessage", () => {
    const { client } = makeClient("audio");
    const handler = () => undefined;
    assert.equal(client.createPlaybackChannel(handler).onmessage, handler);
  });
});

describe("logFrontend", () => {
  test("names the window and swallows a refusal", async () => {
    const { transport, client } = makeClient("overlay");
    transport.answer = () => Promise.reject("command diagnostic_log is not allowed for window overlay");
    logFrontend(client, "window shell mounted");
    // An unhandled rejection would fail this test file after the next turn.
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepStrictEqual(transport.invoked, [
      { command: "diagnostic_log", args: { scope: "frontend", message: "window=overlay window shell mounted" } },
    ]);
  });
});
