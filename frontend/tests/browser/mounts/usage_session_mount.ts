import { createIpcClient } from "../../../src/bootstrap/ipc_client.ts";
import type { SessionSettingsInput } from "../../../src/bootstrap/payload_types.ts";
import { SessionController } from "../../../src/controls/session/session_controller.ts";
import { StatusBarView } from "../../../src/controls/session/status_bar_view.ts";
import { UsageController } from "../../../src/controls/usage/usage_controller.ts";
import { UsageView } from "../../../src/controls/usage/usage_view.ts";

// The usage view and the session bar of the controls page on their own, over the page's real
// markup and the real `IpcClient`, wired as the page's composition wires them: the usage
// controller's change callback redraws the session controller, which asks the usage controller
// whether and with which source to start. The test stands in for the settings dialog (the saved
// settings, `applySettings`) and for the sign-in panel (`setAuthEnabled`) through
// `window.__usageSession`.

type Outcome = { state: "pending" } | { state: "done" } | { state: "failed"; error: unknown };

function outcomeOf(error: unknown): unknown {
  return error instanceof Error ? { message: error.message } : error;
}

const root = document.getElementById("controls-app");
if (root === null) throw new Error("Controls root is missing");
const client = createIpcClient();
let saved: SessionSettingsInput = { langA: "en", langB: "ko", maxEndpointDelayMs: 800, ttsEnabled: false };
let session: SessionController | undefined;
const usageView = new UsageView(root);
const usage = new UsageController(client, usageView, () => {
  harness.changed += 1;
  session?.refreshAvailability();
});
const sessionView = new StatusBarView(root);
session = new SessionController(client, sessionView, () => saved, usage);
const controller = session;

const harness = {
  // "pending", "ok" or the failure, for each area's start-up.
  init: { session: "pending" as unknown, usage: "pending" as unknown },
  changed: 0,
  applied: [] as Outcome[],
  setSaved(settings: SessionSettingsInput): void {
    saved = settings;
  },
  // As the page's sign-in panel tells both areas: usage first, then session.
  setAuthEnabled(signedIn: boolean): void {
    usage.setAuthEnabled(signedIn);
    controller.setAuthEnabled(signedIn);
  },
  // Starts one `applySettings` call and answers its index in `applied`, where its outcome lands.
  applySettings(settings: SessionSettingsInput): number {
    const index = harness.applied.length;
    harness.applied.push({ state: "pending" });
    controller.applySettings(settings).then(
      () => {
        harness.applied[index] = { state: "done" };
      },
      (error: unknown) => {
        harness.applied[index] = { state: "failed", error: outcomeOf(error) };
      },
    );
    return index;
  },
  toggle(): Promise<void> {
    return controller.toggle();
  },
  canStart(): boolean {
    return usage.canStart();
  },
  selectedSource(): unknown {
    return usage.selectedSource();
  },
  destroy(): void {
    usage.destroy();
    controller.destroy();
  },
  // Builds one of the two views over a copy of the page's root that lacks the element `id`
  // (or, with `asSpan`, has it as a span), and answers the construction's error, if any.
  constructWithout(view: "usage" | "session", id: string, asSpan = false): string | null {
    const copy = (root as HTMLElement).cloneNode(true) as HTMLElement;
    const element = copy.querySelector(`#${id}`);
    if (element === null) throw new Error(`no #${id} in the page`);
    if (asSpan) {
      const span = document.createElement("span");
      span.id = id;
      element.replaceWith(span);
    } else {
      element.remove();
    }
    try {
      if (view === "usage") new UsageView(copy);
      else new StatusBarView(copy);
      return null;
    } catch (error: unknown) {
      return error instanceof Error ? error.message : String(error);
    }
  },
};
(window as unknown as { __usageSession: typeof harness }).__usageSession = harness;

// The page's order: session, then usage, each going on after the other's failure.
async function start(): Promise<void> {
  try {
    await controller.init();
    harness.init.session = "ok";
  } catch (error: unknown) {
    harness.init.session = outcomeOf(error);
  }
  try {
    await usage.init();
    harness.init.usage = "ok";
  } catch (error: unknown) {
    harness.init.usage = outcomeOf(error);
  }
}
void start();
