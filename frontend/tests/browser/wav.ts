// WAV clips made by the tests themselves: a RIFF header and 16-bit mono PCM, silent or a sine
// tone. Used in Node and, bundled into the probe script, in pages.

export interface WavOptions {
  sampleRate: number;
  samples: number;
  // Hz; 0 or absent gives silence.
  frequency?: number;
}

export function pcmWav({ sampleRate, samples, frequency = 0 }: WavOptions): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(new ArrayBuffer(44 + samples * 2));
  const view = new DataView(bytes.buffer);
  const text = (offset: number, s: string) => {
    for (let i = 0; i < s.length; i += 1) view.setUint8(offset + i, s.charCodeAt(i));
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + samples * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples && frequency > 0; i += 1) {
    const value = Math.round(8000 * Math.sin((2 * Math.PI * frequency * i) / sampleRate));
    view.setInt16(44 + i * 2, value, true);
  }
  return bytes;
}
