"use strict";
// The voice sample recorded in the page, as the backend takes it: 16-bit
// mono PCM in a WAV file. Plain functions, also loaded by node for its tests.

const WAV_HEADER_BYTES = 44;

// From the recorded blocks of samples (-1 to 1, in order) to the bytes of the
// WAV file; a sample beyond full scale is clipped, not wrapped around.
function wavBytes(chunks, rate) {
  if (!Number.isInteger(rate) || rate <= 0 || rate > 0x7fffffff) throw new RangeError(`sample rate must be a whole number of hertz above 0, not ${rate}`);
  const n = chunks.reduce((s, c) => s + c.length, 0);
  const bytes = new Uint8Array(WAV_HEADER_BYTES + n * 2);
  const v = new DataView(bytes.buffer);
  const str = (o, s) => { for (let i = 0; i < s.length; i++) v.setUint8(o + i, s.charCodeAt(i)); };
  str(0, "RIFF"); v.setUint32(4, 36 + n * 2, true); str(8, "WAVE"); str(12, "fmt ");
  v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, rate, true);
  v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true); str(36, "data"); v.setUint32(40, n * 2, true);
  let o = WAV_HEADER_BYTES;
  for (const c of chunks) for (let i = 0; i < c.length; i++, o += 2) v.setInt16(o, Math.max(-1, Math.min(1, c[i])) * 0x7fff, true);
  return bytes;
}

if (typeof module === "object" && module.exports) module.exports = { wavBytes, WAV_HEADER_BYTES };
