import type { IpcClient } from "../bootstrap/ipc_client.ts";
import type { Unlisten } from "../bootstrap/ipc_transport.ts";
import { AuthController } from "./auth/auth_controller.ts";
import { AuthView } from "./auth/auth_view.ts";
import type { QrRenderer } from "./auth/qr_renderer.ts";
import { SessionController } from "./session/session_controller.ts";
import { StatusBarView } from "./session/status_bar_view.ts";
import { SettingsController } from "./settings/settings_controller.ts";
import { defaultSessionSettings, type SettingsChange } from "./settings/settings_normalize.ts";
import { SettingsView } from "./settings/settings_view.ts";
import { UsageController } from "./usage/usage_controller.ts";
import { UsageView } from "./usage/usage_view.ts";

export interface ControlsAppOptions {
  // Handed to the sign-in panel; absent, the panel draws with its own.
  qrRenderer?: QrRenderer;
}

const k_scope = "controls";

// Sent without waiting; the page goes on whether or not the back end took it.
function diagnostic(client: IpcClient, text: string): void {
  try {
    void client.diagnostic(k_scope, text).catch(() => undefined);
  } catch {
    // dropped as well
  }
}

interface Area {
  name: string;
  init(): Promise<void>;
}

// Settings, then session, then usage, each after the one before; a failed start-up is reported
// and the next area starts all the same.
async function startChain(client: IpcClient, areas: readonly Area[]): Promise<void> {
  for (const area of areas) {
    diagnostic(client, `${area.name} init started`);
    try {
      await area.init();
      diagnostic(client, `${area.name} init completed`);
    } catch (error) {
      console.warn(`Controls ${area.name} initialization failed`, error);
    }
  }
}

// The mount of the controls window's page: builds its areas over the markup under `root`, wires
// them to one another, starts them and completes, once the sign-in panel has started, with the
// cleanup that the bootstrap runs before the page unloads. The settings, session and usage areas
// may still be starting then. Fails when the markup is incomplete or the sign-in start-up fails;
// what was built before stays inert.
export async function ControlsApp(
  root: HTMLElement,
  client: IpcClient,
  options: ControlsAppOptions = {},
): Promise<() => void> {
  diagnostic(client, "mount started");
  const overlay = root.querySelector<HTMLElement>("#settings-overlay");
  if (overlay === null) throw new Error("Controls settings markup is incomplete");

  // Reached from callbacks of objects built before them: a call that comes before one exists does
  // nothing, or reads the saved settings' defaults.
  let session: SessionController | undefined;
  let settings: SettingsController | undefined;
  let auth: AuthController | undefined;

  const settingsView = new SettingsView(overlay);
  const usageView = new UsageView(root);
  const usage = new UsageController(client, usageView, () => session?.refreshAvailability());
  const statusBar = new StatusBarView(root);
  const sessionArea = new SessionController(
    client,
    statusBar,
    () => settings?.settings() ?? { ...defaultSessionSettings },
    usage,
  );
  session = sessionArea;
  const settingsArea = new SettingsController(
    client,
    settingsView,
    root,
    async (change: SettingsChange) => {
      await sessionArea.applySettings(change.session);
      await client.applySubtitlePreferences(change.subtitle);
    },
    async () => {
      await client.setControlsMode(false);
      auth?.windowCompacted();
    },
  );
  settings = settingsArea;

  let ended = false;
  const settingsButton = root.querySelector<HTMLElement>("#btn-settings");
  const openSettings = (): void => {
    void client.setControlsMode(true).then(
      () => {
        if (!ended) settingsArea.open();
      },
      () => undefined,
    );
  };
  settingsButton?.addEventListener("click", openSettings);

  const authView = new AuthView(root, options.qrRenderer, () => client.setControlsMode(true));
  const authArea = new AuthController(
    client,
    authView,
    {
      setAuthEnabled: (signedIn) => {
        usage.setAuthEnabled(signedIn);
        sessionArea.setAuthEnabled(signedIn);
      },
    },
    {
      now: () => Date.now(),
      isSettingsOpen: () => overlay.classList.contains("visible"),
    },
  );
  auth = authArea;

  // The chain runs up to its first wait before the sign-in start-up begins.
  void startChain(client, [
    { name: "settings", init: () => settingsArea.init() },
    { name: "session", init: () => sessionArea.init() },
    { name: "usage", init: () => usage.init() },
  ]);
  diagnostic(client, "auth init started");
  await authArea.init();
  diagnostic(client, "auth init completed");

  // Every back-end path that shows the bar compact (the tray's Show Controls, the status toggle)
  // ends with this event carrying false.
  const unlistenSettings: Unlisten = await client.onControlsSettings((expanded) => {
    if (expanded === true) {
      settingsArea.open();
      return;
    }
    settingsArea.dismissFromNative();
    authArea.windowCompacted();
  });

  return () => {
    if (ended) return;
    ended = true;
    settingsButton?.removeEventListener("click", openSettings);
    unlistenSettings();
    settingsArea.destroy();
    authArea.destroy();
    usage.destroy();
    sessionArea.destroy();
  };
}
