// Decodes the QR code in a picture with jsQR, the decoder of the page tests, and writes its text
// to the standard output (nothing when the picture holds no readable code).
//   node decode_qr.cjs PICTURE WIDTH HEIGHT JSQR
// PICTURE: WIDTH x HEIGHT pixels, row by row, 4 bytes each (red, green, blue, alpha).
// JSQR: the jsqr package's folder (in frontend/node_modules).
"use strict";
const fs = require("node:fs");

const [picture, width, height, jsqrFolder] = process.argv.slice(2);
const loaded = require(jsqrFolder);
const jsQR = typeof loaded === "function" ? loaded : loaded.default;
const pixels = new Uint8ClampedArray(fs.readFileSync(picture));
const found = jsQR(pixels, Number(width), Number(height));
if (found !== null) process.stdout.write(found.data);
