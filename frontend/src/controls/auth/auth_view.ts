import type { DeviceAuthState } from "../../bootstrap/payload_types.ts";
import { countdownText, groupManualCode, liveDotStep } from "./auth_format.ts";
import { defaultQrRenderer, type QrRenderer } from "./qr_renderer.ts";

export type QrStatus = "not_requested" | "pending" | "success" | "failure";
export type AuthStatus = DeviceAuthState["status"];

export interface AuthViewDiagnostics {
  pairingHidden: boolean;
  manualCodeLength: number;
  canvasWidth: number;
  canvasHeight: number;
  qrRender: QrStatus;
}

type Removal = () => void;

const k_qr_unavailable = "QR code unavailable. Use the manual code or regenerate.";
// On the panel while a code waits: the live dot's step, "bright" or "dim" (see liveDotStep).
const k_live_dot_attribute = "data-live-dot";

// What each status shows: the pairing block, Regenerate (with its text), the compact account
// area, the bar's Log out and Connect account.
const k_shown: Record<AuthStatus, {
  pairing: boolean;
  regenerate: string | null;
  compact: boolean;
  logout: boolean;
  connect: boolean;
}> = {
  signed_out: { pairing: false, regenerate: null, compact: false, logout: false, connect: true },
  pending: { pairing: true, regenerate: "Regenerate", compact: false, logout: false, connect: false },
  signed_in: { pairing: false, regenerate: null, compact: true, logout: true, connect: false },
  failed: { pairing: false, regenerate: "Try again", compact: false, logout: false, connect: false },
};

const k_status_line: Record<AuthStatus, string> = {
  signed_out: "Signed out",
  pending: "Scan with Quillora Mobile or enter the code",
  signed_in: "Desktop access verified",
  failed: "Desktop sign-in needs attention",
};

interface Elements {
  panel: HTMLElement;
  status: HTMLElement;
  pairing: HTMLElement;
  qr: HTMLCanvasElement;
  code: HTMLElement;
  countdown: HTMLElement;
  error: HTMLElement;
  regenerate: HTMLButtonElement;
  connect: HTMLButtonElement;
  dialog: HTMLElement;
  cancel: HTMLButtonElement;
  confirm: HTMLButtonElement;
  compact: HTMLElement;
  summary: HTMLElement;
  remaining: HTMLElement;
  logout: HTMLButtonElement;
}

function find<T extends HTMLElement>(root: ParentNode, id: string, kind: abstract new () => T): T {
  const selector = `#${id}`;
  const element = root.querySelector(selector);
  if (!(element instanceof kind)) throw new Error(`Missing auth element: ${selector}`);
  return element;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// The panel is drawn again at every countdown tick, four times a second, and most of what it
// shows stays the same. A write of the same text or attribute still makes the web view lay out
// and recompose the window, backdrop blurs included, which costs a core where it paints in
// software; so each of these writes only what differs.
function setText(element: HTMLElement, value: string): void {
  if (element.textContent !== value) element.textContent = value;
}

function setHidden(element: HTMLElement, hidden: boolean): void {
  if (element.hidden !== hidden) element.hidden = hidden;
}

function setAttribute(element: HTMLElement, name: string, value: string | null): void {
  if (element.getAttribute(name) === value) return;
  if (value === null) element.removeAttribute(name);
  else element.setAttribute(name, value);
}

// The sign-in panel, the log-out confirmation and the compact account area of the status bar. It
// draws one snapshot at a time and keeps no sign-in state of its own beyond the challenge whose
// QR code it shows.
export class AuthView {
  readonly qr: QrRenderer;
  readonly #prepareConfirmation: () => Promise<unknown>;
  readonly #el: Elements;
  readonly #removals: Removal[] = [];
  #shownChallenge: string | undefined;
  #drawToken = 0;
  #drawChain: Promise<void> = Promise.resolve();
  #qrStatus: QrStatus = "not_requested";
  #destroyed = false;

  constructor(
    root: ParentNode,
    qr: QrRenderer = defaultQrRenderer,
    prepareConfirmation: () => Promise<unknown> = async () => undefined,
  ) {
    this.qr = qr;
    this.#prepareConfirmation = prepareConfirmation;
    this.#el = {
      panel: find(root, "auth-panel", HTMLElement),
      status: find(root, "auth-status", HTMLElement),
      pairing: find(root, "auth-pairing", HTMLElement),
      qr: find(root, "auth-qr", HTMLCanvasElement),
      code: find(root, "auth-code", HTMLElement),
      countdown: find(root, "auth-countdown", HTMLElement),
      error: find(root, "auth-error", HTMLElement),
      regenerate: find(root, "btn-auth-regenerate", HTMLButtonElement),
      connect: find(root, "btn-auth-connect", HTMLButtonElement),
      dialog: find(root, "logout-confirm", HTMLElement),
      cancel: find(root, "btn-logout-cancel", HTMLButtonElement),
      confirm: find(root, "btn-logout-confirm", HTMLButtonElement),
      compact: find(root, "auth-compact", HTMLElement),
      summary: find(root, "account-summary", HTMLElement),
      remaining: find(root, "account-remaining", HTMLElement),
      logout: find(root, "btn-auth-logout", HTMLButtonElement),
    };
    this.#el.panel.setAttribute("aria-busy", "false");
  }

  // Completes once the panel shows the snapshot; a new QR code is drawn afterwards, in the
  // background.
  async render(snapshot: DeviceAuthState, now: number): Promise<void> {
    if (this.#destroyed) return;
    const el = this.#el;
    const status = snapshot.status;
    const shown = k_shown[status] ?? k_shown.signed_out;
    setAttribute(el.panel, "data-auth-state", String(status));
    setHidden(el.pairing, !shown.pairing);
    setHidden(el.regenerate, shown.regenerate === null);
    setHidden(el.compact, !shown.compact);
    setHidden(el.logout, !shown.logout);
    setHidden(el.connect, !shown.connect);
    if (status !== "pending") this.clearPairingCredentials();
    setText(el.status, k_status_line[status] ?? "");
    if (shown.regenerate !== null) setText(el.regenerate, shown.regenerate);

    // The error area, the account's name and its remaining time are emptied unless the status
    // fills them.
    let error = "";
    let remaining = "";
    switch (snapshot.status) {
      case "pending":
        setText(el.code, groupManualCode(text(snapshot.manualCode)));
        setText(el.countdown, countdownText(snapshot.expiresAt, now));
        // The live dot steps with the countdown's text: nothing moves between two ticks.
        setAttribute(el.panel, k_live_dot_attribute, liveDotStep(snapshot.expiresAt, now));
        if (snapshot.challengeId !== this.#shownChallenge) {
          this.#shownChallenge = snapshot.challengeId;
          const token = ++this.#drawToken;
          this.#qrStatus = "pending";
          this.#clearCanvas();
          const uri = text(snapshot.qrUri);
          this.#drawChain = this.#drawChain.then(() => this.#draw(token, uri));
        } else if (this.#qrStatus === "failure") {
          error = k_qr_unavailable;
        }
        break;
      case "signed_in":
        remaining = "Connected";
        break;
      case "failed":
        error = text(snapshot.message);
        break;
      default:
        break;
    }
    setText(el.error, error);
    setText(el.summary, "");
    setText(el.remaining, remaining);
  }

  async #draw(token: number, uri: string): Promise<void> {
    // A drawing overtaken before it began has nothing to undo.
    if (this.#destroyed || token !== this.#drawToken) return;
    let failed = false;
    try {
      await this.qr.render(this.#el.qr, uri);
    } catch {
      failed = true;
    }
    if (this.#destroyed || token !== this.#drawToken) {
      this.#clearCanvas();
      return;
    }
    if (failed) {
      this.#qrStatus = "failure";
      this.#el.error.textContent = k_qr_unavailable;
    } else {
      this.#qrStatus = "success";
    }
  }

  #clearCanvas(): void {
    try {
      this.qr.clear(this.#el.qr);
    } catch {
      // A renderer that cannot clear leaves the old picture; the token still disowns it.
    }
  }

  diagnostics(): AuthViewDiagnostics {
    return {
      pairingHidden: this.#el.pairing.hidden,
      manualCodeLength: (this.#el.code.textContent ?? "").length,
      canvasWidth: this.#el.qr.width,
      canvasHeight: this.#el.qr.height,
      qrRender: this.#qrStatus,
    };
  }

  // The dialog's Cancel stays usable, so that a confirmation can always be closed.
  setBusy(busy: boolean): void {
    if (this.#destroyed) return;
    this.#el.panel.setAttribute("aria-busy", busy ? "true" : "false");
    for (const button of [this.#el.regenerate, this.#el.logout, this.#el.connect, this.#el.confirm]) {
      button.disabled = busy;
    }
  }

  #listen(target: EventTarget, type: string, listener: (event: Event) => void): Removal {
    target.addEventListener(type, listener);
    let removed = false;
    const removal = () => {
      if (removed) return;
      removed = true;
      target.removeEventListener(type, listener);
    };
    this.#removals.push(removal);
    return removal;
  }

  onRegenerate(handler: () => void): Removal {
    return this.#listen(this.#el.regenerate, "click", () => handler());
  }

  onConnect(handler: () => void): Removal {
    return this.#listen(this.#el.connect, "click", () => handler());
  }

  // The bar's Log out opens the confirmation (after `prepareConfirmation`); its Log out closes it
  // and runs `handler`. Cancel, Escape while it is shown and a click on its backdrop close it
  // without logging out and then run `dismissed`.
  onLogout(handler: () => void, dismissed: () => void = () => undefined): Removal {
    const dialog = this.#el.dialog;
    const dismiss = () => {
      this.showLogoutConfirmation(false);
      dismissed();
    };
    const removals = [
      this.#listen(this.#el.logout, "click", () => {
        void Promise.resolve()
          .then(() => this.#prepareConfirmation())
          .catch(() => undefined)
          .then(() => {
            if (!this.#destroyed) this.showLogoutConfirmation(true);
          });
      }),
      this.#listen(this.#el.cancel, "click", dismiss),
      this.#listen(dialog.ownerDocument, "keydown", (event) => {
        if ((event as KeyboardEvent).key !== "Escape" || dialog.hidden) return;
        event.preventDefault();
        dismiss();
      }),
      this.#listen(dialog, "click", (event) => {
        if (event.target === dialog) dismiss();
      }),
      this.#listen(this.#el.confirm, "click", () => {
        this.showLogoutConfirmation(false);
        handler();
      }),
    ];
    return () => {
      for (const removal of removals) removal();
    };
  }

  showLogoutConfirmation(show: boolean): void {
    this.#el.dialog.hidden = !show;
    if (show) this.#el.cancel.focus();
    else this.#el.logout.focus();
  }

  setLoggingOut(): void {
    this.#el.status.textContent = "Logging out…";
    this.setBusy(true);
  }

  // Forgets the shown challenge: no QR code (a drawing under way is disowned), no code, no
  // countdown.
  clearPairingCredentials(): void {
    this.#drawToken += 1;
    this.#shownChallenge = undefined;
    this.#qrStatus = "not_requested";
    setText(this.#el.code, "");
    setText(this.#el.countdown, "");
    setAttribute(this.#el.panel, k_live_dot_attribute, null);
    this.#clearCanvas();
  }

  destroy(): void {
    if (this.#destroyed) return;
    this.#destroyed = true;
    for (const removal of this.#removals.splice(0)) removal();
    this.clearPairingCredentials();
    this.#el.summary.textContent = "";
    this.#el.remaining.textContent = "";
    this.#el.error.textContent = "";
    this.#el.compact.hidden = true;
  }
}
