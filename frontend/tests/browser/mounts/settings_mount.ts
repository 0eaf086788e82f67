import { createIpcClient } from "../../../src/bootstrap/ipc_client.ts";
import { markWindowKind } from "../../../src/bootstrap/window_kind.ts";
import { SettingsController } from "../../../src/controls/settings/settings_controller.ts";
import { SettingsView } from "../../../src/controls/settings/settings_view.ts";

// The settings dialog mounted on its own over the controls page's markup, with the real
// `IpcClient`. The commit and close callbacks, which the page's composition supplies, are
// scripted by the test through `window.__settingsMount`: each call is recorded, then succeeds,
// fails with the scripted value or waits until the test releases it.

type Mode = "succeed" | "fail" | "wait";

// A failure as the test scripts it: `value` as it is thrown, or an exception with `message`.
type Failure = { value: unknown } | { exception: string };

function thrown(failure: Failure): unknown {
  return "exception" in failure ? new Error(failure.exception) : failure.value;
}

class ScriptedCallback {
  mode: Mode = "succeed";
  failure: Failure = { exception: "scripted failure" };
  readonly calls: unknown[] = [];
  readonly #held: Array<{ succeed: () => void; fail: (error: unknown) => void }> = [];

  script(mode: Mode, failure?: Failure): void {
    this.mode = mode;
    if (failure !== undefined) this.failure = failure;
  }

  // Ends the oldest waiting call.
  release(outcome: "succeed" | "fail", failure?: Failure): void {
    const held = this.#held.shift();
    if (held === undefined) throw new Error("no call is waiting");
    if (outcome === "succeed") held.succeed();
    else held.fail(thrown(failure ?? this.failure));
  }

  get waiting(): number {
    return this.#held.length;
  }

  async run(argument?: unknown): Promise<void> {
    this.calls.push(argument === undefined ? null : structuredClone(argument));
    if (this.mode === "fail") throw thrown(this.failure);
    if (this.mode === "wait") {
      await new Promise<void>((succeed, fail) => this.#held.push({ succeed, fail }));
    }
  }
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : JSON.stringify(error);
}

const mount = {
  commit: new ScriptedCallback(),
  close: new ScriptedCallback(),
  controller: undefined as SettingsController | undefined,
  view: undefined as SettingsView | undefined,
  buildError: undefined as string | undefined,
  // "pending", "completed", or the failure's text.
  init: "pending",
};
export type SettingsMount = typeof mount;
(window as unknown as { __settingsMount: SettingsMount }).__settingsMount = mount;

const client = createIpcClient();
markWindowKind(client.currentWindowLabel(), document.documentElement);
try {
  const root = document.getElementById("controls-app");
  const overlay = document.getElementById("settings-overlay");
  if (root === null || overlay === null) throw new Error("controls markup is missing");
  mount.view = new SettingsView(overlay);
  mount.controller = new SettingsController(
    client,
    mount.view,
    root,
    (change) => mount.commit.run(change),
    () => mount.close.run(),
  );
  mount.controller.init().then(
    () => {
      mount.init = "completed";
    },
    (error: unknown) => {
      mount.init = errorText(error);
    },
  );
} catch (error: unknown) {
  mount.buildError = errorText(error);
}
