import { toCanvas, type QRCodeRenderersOptions } from "qrcode";

// Draws a challenge's QR code onto the panel's canvas. `render` fails when the text cannot be
// encoded; `clear` leaves an empty canvas behind.
export interface QrRenderer {
  render(canvas: HTMLCanvasElement, text: string): Promise<void>;
  clear(canvas: HTMLCanvasElement): void;
}

// 208 pixels wide with the quiet zone of 4 modules on each side included, error correction "M",
// black modules on white.
export const k_qr_options: QRCodeRenderersOptions = {
  width: 208,
  margin: 4,
  errorCorrectionLevel: "M",
  color: { dark: "#000000", light: "#ffffff" },
};

export const defaultQrRenderer: QrRenderer = {
  async render(canvas, text) {
    await toCanvas(canvas, text, k_qr_options);
  },
  clear(canvas) {
    canvas.width = 0;
    canvas.height = 0;
  },
};
