// The control panel's WAV encoder: the voice sample that a recording in the
// page becomes, as the backend receives it.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";

const { wavBytes } = createRequire(import.meta.url)("../../resources/panel/wav_encoder.js");

const view = (bytes) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
const tag = (bytes, at) => String.fromCharCode(...bytes.subarray(at, at + 4));
const samples = (bytes) => Array.from({ length: (bytes.length - 44) / 2 }, (_, i) => view(bytes).getInt16(44 + i * 2, true));

test("the header describes 16-bit mono PCM at the recording's rate", () => {
  const bytes = wavBytes([new Float32Array(3), new Float32Array(2)], 16000);
  const v = view(bytes);
  assert.equal(bytes.length, 44 + 5 * 2);
  assert.deepEqual(
    { riff: tag(bytes, 0), riffSize: v.getUint32(4, true), wave: tag(bytes, 8), fmt: tag(bytes, 12), fmtSize: v.getUint32(16, true),
      format: v.getUint16(20, true), channels: v.getUint16(22, true), rate: v.getUint32(24, true), byteRate: v.getUint32(28, true),
      blockAlign: v.getUint16(32, true), bits: v.getUint16(34, true), data: tag(bytes, 36), dataSize: v.getUint32(40, true) },
    { riff: "RIFF", riffSize: 36 + 10, wave: "WAVE", fmt: "fmt ", fmtSize: 16, format: 1, channels: 1, rate: 16000, byteRate: 32000,
      blockAlign: 2, bits: 16, data: "data", dataSize: 10 });
});

test("an empty recording is a header with no data", () => {
  const bytes = wavBytes([], 48000);
  assert.equal(bytes.length, 44);
  assert.equal(view(bytes).getUint32(4, true), 36);
  assert.equal(view(bytes).getUint32(40, true), 0);
  assert.equal(view(bytes).getUint32(24, true), 48000);
});

test("samples become 16-bit values, clipped at full scale", () => {
  const cases = [
    [0, 0], [0.5, 16383], [-0.5, -16383], [1, 32767], [-1, -32767],
    // Beyond full scale: clipped, never wrapped to the other sign.
    [1.0001, 32767], [2, 32767], [-1.5, -32767], [Infinity, 32767], [-Infinity, -32767],
    [NaN, 0],
  ];
  const got = samples(wavBytes([Float32Array.from(cases.map(([x]) => x))], 16000));
  assert.deepEqual(got, cases.map(([, y]) => y));
});

test("the blocks follow each other in the order recorded", () => {
  const got = samples(wavBytes([Float32Array.of(0.25, -0.25), Float32Array.of(), Float32Array.of(1, -1, 0)], 16000));
  assert.deepEqual(got, [8191, -8191, 32767, -32767, 0]);
});

test("a rate that is not a whole number of hertz above zero is refused", () => {
  for (const rate of [0, -16000, 44100.5, NaN, Infinity, "16000", undefined, 2 ** 31])
    assert.throws(() => wavBytes([Float32Array.of(0)], rate), RangeError, `rate ${String(rate)}`);
});

// A reader written by others reads the file back: Python's own wave module.
let python = null;
for (const name of ["python3", "python"]) {
  try { execFileSync(name, ["-c", "import wave"], { stdio: "ignore" }); python = name; break; } catch {}
}
test("a standard WAV reader reads the same sound back", { skip: python ? false : "no python3 to read the file" }, () => {
  const tone = Float32Array.from({ length: 441 }, (_, i) => 0.8 * Math.sin((2 * Math.PI * 440 * i) / 44100));
  const read = JSON.parse(execFileSync(python, ["-c", `
import io, json, struct, sys, wave
w = wave.open(io.BytesIO(sys.stdin.buffer.read()))
n = w.getnframes()
print(json.dumps({"channels": w.getnchannels(), "width": w.getsampwidth(), "rate": w.getframerate(),
                  "samples": list(struct.unpack("<%dh" % n, w.readframes(n)))}))
`], { input: wavBytes([tone.subarray(0, 200), tone.subarray(200)], 44100) }).toString());
  assert.deepEqual({ channels: read.channels, width: read.width, rate: read.rate }, { channels: 1, width: 2, rate: 44100 });
  assert.deepEqual(read.samples, Array.from(tone, (x) => Math.trunc(x * 0x7fff)));
});
