import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { bootstrap, type PageMounts } from "../../src/bootstrap/bootstrap.ts";
import { IpcClient } from "../../src/bootstrap/ipc_client.ts";
import type { IpcTransport } from "../../src/bootstrap/ipc_transport.ts";

// The bootstrap over a document and mounts of the test's own, so that the order of its steps, the
// one wait and the unload cleanup show without a browser. `log` records both sides in order.

function makePage(label: string, roots: string[], answerDiagnostic: () => Promise<unknown>) {
  const log: string[] = [];
  const view = new EventTarget();
  const doc = {
    readyState: "interactive",
    defaultView: view,
    documentElement: {
      setAttribute: (name: string, value: string) => log.push(`attribute ${name}=${value}`),
    },
    getElementById: (id: string) => (roots.includes(id) ? ({ id } as unknown as HTMLElement) : null),
  } as unknown as Document;
  const transport: IpcTransport = {
    invoke: (command, args) => {
      log.push(`${command} ${String(args["message"] ?? "")}`.trim());
      return command === "diagnostic_log" ? answerDiagnostic() : Promise.resolve(null);
    },
    listen: async () => () => undefined,
    channelFactory: () => ({ onmessage: null }),
  };
  const client = new IpcClient(transport, () => label);
  let cleanups = 0;
  const mounts: PageMounts = {
    overlay: async (root) => {
      log.push(`mount overlay on ${root.id}`);
      return () => (cleanups += 1);
    },
    controls: async (root) => {
      log.push(`mount controls on ${root.id}`);
      return () => (cleanups += 1);
    },
    audio: async () => {
      log.push("mount audio");
    },
  };
  return { log, view, doc, client, mounts, cleanups: () => cleanups };
}

const refused = () => Promise.reject("diagnostic_log not allowed on window overlay");

describe("bootstrap", () => {
  const cases = [
    {
      label: "controls",
      roots: ["controls-app"],
      steps: [
        "diagnostic_log window=controls bootstrap readyState=interactive",
        "attribute data-window-kind=controls",
        "diagnostic_log window=controls window shell mounted",
        "diagnostic_log window=controls controls root present=true",
        "mount controls on controls-app",
        "diagnostic_log window=controls controls mounted",
      ],
    },
    {
      label: "overlay",
      roots: ["app"],
      steps: [
        "diagnostic_log window=overlay bootstrap readyState=interactive",
        "attribute data-window-kind=overlay",
        "diagnostic_log window=overlay window shell mounted",
        "mount overlay on app",
      ],
    },
    {
      label: "subtitles",
      roots: ["app", "controls-app"],
      steps: [
        "diagnostic_log window=subtitles bootstrap readyState=interactive",
        "attribute data-window-kind=overlay",
        "diagnostic_log window=subtitles window shell mounted",
        "mount overlay on app",
      ],
    },
    {
      label: "audio",
      roots: [],
      steps: [
        "diagnostic_log window=audio bootstrap readyState=interactive",
        "attribute data-window-kind=audio",
        "diagnostic_log window=audio window shell mounted",
        "mount audio",
      ],
    },
  ];
  for (const c of cases) {
    test(`runs its steps in order for the window "${c.label}", refused or not`, async () => {
      for (const answer of [async () => null, refused]) {
        const page = makePage(c.label, c.roots, answer);
        await bootstrap(page.client, page.doc, page.mounts);
        assert.deepStrictEqual(page.log, c.steps);
      }
    });
  }

  test("marks nothing before the first diagnostic is answered", async () => {
    let answer: (value: unknown) => void = () => undefined;
    const page = makePage("controls", ["controls-app"], () => new Promise((r) => (answer = r)));
    const done = bootstrap(page.client, page.doc, page.mounts);
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepStrictEqual(page.log, ["diagnostic_log window=controls bootstrap readyState=interactive"]);
    answer(null);
    await done;
    assert.equal(page.log.length, 6);
  });

  test("runs the cleanup once, however often the page is about to unload", async () => {
    for (const [label, root] of [["controls", "controls-app"], ["overlay", "app"]] as const) {
      const page = makePage(label, [root], async () => null);
      await bootstrap(page.client, page.doc, page.mounts);
      assert.equal(page.cleanups(), 0);
      page.view.dispatchEvent(new Event("beforeunload"));
      page.view.dispatchEvent(new Event("beforeunload"));
      assert.equal(page.cleanups(), 1);
    }
  });

  test("ends with the mount's own failure and registers no cleanup", async () => {
    const failure = { code: "x", source: "auth", message: "m", recoverable: false, suggestedAction: null };
    const page = makePage("controls", ["controls-app"], async () => null);
    page.mounts.controls = () => Promise.reject(failure);
    await assert.rejects(bootstrap(page.client, page.doc, page.mounts), (e) => e === failure);
    page.view.dispatchEvent(new Event("beforeunload"));
    assert.equal(page.cleanups(), 0);
    assert.ok(!page.log.includes("diagnostic_log window=controls controls mounted"));
  });
});
