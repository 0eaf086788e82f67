import { createIpcClient } from "../../../src/bootstrap/ipc_client.ts";
import type { IpcClient } from "../../../src/bootstrap/ipc_client.ts";
import type { SessionSnapshot, UsageSnapshot } from "../../../src/bootstrap/payload_types.ts";
import { pcmWav } from "../wav.ts";

// The script of the suite's probe pages: the real `IpcClient` over the shell object, and the
// page-side halves of the policy checks. It is served from the page's own origin like the
// module script, so the policy treats it exactly as it treats the product's code.

function element(id: string): HTMLElement {
  const found = document.getElementById(id);
  if (found === null) throw new Error(`Missing #${id}`);
  return found;
}

const client = createIpcClient();

// How a member's call ended, in a form that crosses back to the test: an Error by its message,
// any other failure value as it is.
type Outcome = { ok: true; value: unknown } | { ok: false; error: unknown };

const probe = {
  usage: [] as UsageSnapshot[],
  sessions: [] as SessionSnapshot[],
  async subscribeUsage(): Promise<void> {
    await client.onUsageState((snapshot) => probe.usage.push(snapshot));
  },
  async subscribeSession(): Promise<void> {
    await client.onSessionState((snapshot) => probe.sessions.push(snapshot));
  },
  async call(member: keyof IpcClient, args: unknown[]): Promise<Outcome> {
    const method = client[member] as (...a: unknown[]) => Promise<unknown>;
    try {
      return { ok: true, value: await method.apply(client, args) };
    } catch (error: unknown) {
      return { ok: false, error: error instanceof Error ? { message: error.message } : error };
    }
  },
  async fetchOwnPage(): Promise<string> {
    try {
      await fetch(`${location.origin}/index.html`);
      return "loaded";
    } catch (error: unknown) {
      return error instanceof TypeError ? "blocked" : String(error);
    }
  },
  // Run from a timer, not from the test's evaluation: the browser's debugging protocol lets code
  // it evaluates build code from text whatever the page's policy says.
  codeFromText(): Promise<string> {
    return new Promise((resolve) => {
      setTimeout(() => {
        try {
          resolve(String(new Function("return 'ran'")()));
        } catch (error: unknown) {
          resolve(error instanceof EvalError ? "blocked" : String(error));
        }
      });
    });
  },
  inlineScriptRan(): boolean {
    return (window as unknown as { __quilloraInlineRan?: boolean }).__quilloraInlineRan === true;
  },
  markupStyleColor(): string {
    return getComputedStyle(element("styled-in-markup")).color;
  },
  scriptStyle(): { color: string; width: string } {
    const target = element("styled-by-script");
    target.style.color = "rgb(0, 128, 0)";
    target.style.setProperty("--probe-width", "37px");
    target.style.width = "var(--probe-width)";
    const computed = getComputedStyle(target);
    return { color: computed.color, width: computed.width };
  },
  async blobAudio(): Promise<string> {
    const clip = pcmWav({ sampleRate: 8000, samples: 800 });
    const url = URL.createObjectURL(new Blob([clip], { type: "audio/wav" }));
    const audio = new Audio();
    const outcome = new Promise<string>((resolve) => {
      audio.addEventListener("loadedmetadata", () => resolve(`loaded ${audio.duration.toFixed(1)} s`));
      audio.addEventListener("error", () => resolve(`error ${audio.error?.code ?? "?"}`));
    });
    audio.src = url;
    return outcome;
  },
};

(window as unknown as { __quilloraProbe: typeof probe }).__quilloraProbe = probe;
