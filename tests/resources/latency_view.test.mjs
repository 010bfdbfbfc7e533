// The control panel's latency breakdown and automatic sync, read from
// "/api/status": the bars, the gap line, what stays after a session, the
// switch, and the offer to save the delay into the persona.

import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const { latencyBars, latencyShown, autoSyncView, saveOffer } = createRequire(import.meta.url)("../../resources/panel/latency_view.js");

const ZERO_VIDEO = { captura: 0, servico: 0, decodificacao: 0, atraso: 0, saida: 0, total: 0 };
const ZERO_VOZ = { bloco: 0, servico: 0, atraso: 0, saida: 0, total: 0 };
const GPU = {
  video: { captura: 38, servico: 120, decodificacao: 6, atraso: 300, saida: 16, total: 480 },
  voz: { bloco: 500, servico: 200, atraso: 0, saida: 60, total: 760 },
  diferenca: 280,
};
const segs = (path) => Object.fromEntries(path.segments.map((g) => [g.stage, [g.ms, g.pct]]));

test("a gpu session: both bars on the longer total's scale, each split by its stages", () => {
  const b = latencyBars(GPU);
  assert.equal(b.scale, 760);
  assert.deepEqual(b.paths.map((p) => [p.path, p.label, p.totalText, p.pct]), [["video", "vídeo", "480 ms", 63.2], ["voz", "voz", "760 ms", 100]]);
  assert.deepEqual(segs(b.paths[0]), { captura: [38, 5], servico: [120, 15.8], decodificacao: [6, 0.8], atraso: [300, 39.5], saida: [16, 2.1] });
  // A stage at 0 takes no room; the voice's segments fill its whole bar.
  assert.deepEqual(segs(b.paths[1]), { bloco: [500, 65.8], servico: [200, 26.3], saida: [60, 7.9] });
  assert.deepEqual(b.legend.map((l) => l.label), ["captura", "serviço", "decodificação", "atraso", "saída", "bloco"]);
  assert.equal(b.gap, "voz 280 ms depois da imagem");
});

test("the paths each mode runs", () => {
  const cases = [
    { name: "voice only: no picture, no gap", e: { video: ZERO_VIDEO, voz: { bloco: 500, servico: 0, atraso: 120, saida: 40, total: 660 }, diferenca: 0 },
      paths: ["voz"], legend: ["atraso", "saída", "bloco"], gap: "" },
    { name: "api: the video has its delay and its output only", e: { video: { ...ZERO_VIDEO, atraso: 500, saida: 20, total: 520 }, voz: GPU.voz, diferenca: 240 },
      paths: ["video", "voz"], legend: ["serviço", "atraso", "saída", "bloco"], gap: "voz 240 ms depois da imagem" },
    { name: "video alone (the voice not yet running): no gap", e: { video: GPU.video, voz: ZERO_VOZ, diferenca: 0 },
      paths: ["video"], legend: ["captura", "serviço", "decodificação", "atraso", "saída"], gap: "" },
  ];
  for (const c of cases) {
    const b = latencyBars(c.e);
    assert.deepEqual(b.paths.map((p) => p.path), c.paths, c.name);
    assert.equal(Math.max(...b.paths.map((p) => p.pct)), 100, c.name);
    assert.deepEqual(b.legend.map((l) => l.label), c.legend, c.name);
    assert.equal(b.gap, c.gap, c.name);
  }
});

test("stages that do not add up to the total split the total in proportion", () => {
  // Medians of the parts are not the median of the whole.
  const b = latencyBars({ video: { ...ZERO_VIDEO, servico: 60, atraso: 60, total: 200 }, voz: { ...ZERO_VOZ, bloco: 500, total: 400 }, diferenca: 200 });
  assert.deepEqual(b.paths.map((p) => [p.total, p.pct]), [[200, 50], [400, 100]]);
  assert.deepEqual(segs(b.paths[0]), { servico: [60, 25], atraso: [60, 25] });
  assert.deepEqual(segs(b.paths[1]), { bloco: [500, 100] });
  // A total the program left out is its stages' sum.
  assert.equal(latencyBars({ video: { ...ZERO_VIDEO, captura: 30, servico: 70 }, voz: ZERO_VOZ }).paths[0].totalText, "100 ms");
});

test("the gap line: positive when the voice comes after the picture, aligned within 40 ms", () => {
  const cases = [[480, "voz 480 ms depois da imagem"], [41, "voz 41 ms depois da imagem"], [40, "imagem e voz alinhadas"], [0, "imagem e voz alinhadas"],
    [-40, "imagem e voz alinhadas"], [-41, "imagem 41 ms depois da voz"], [-40.6, "imagem 41 ms depois da voz"]];
  for (const [d, text] of cases) assert.equal(latencyBars({ ...GPU, diferenca: d }).gap, text, `diferenca ${d}`);
  // Without the program's figure, the totals' own difference.
  const { diferenca, ...noGap } = GPU;
  assert.equal(latencyBars(noGap).gap, "voz 280 ms depois da imagem");
});

test("no breakdown from a status that has none or nothing running, nor from figures that are not ms", () => {
  for (const e of [undefined, null, "etapas", 7, {}, { video: ZERO_VIDEO, voz: ZERO_VOZ, diferenca: 0 },
    { video: { captura: -5, servico: "120", total: NaN }, voz: { bloco: null, total: Infinity } }, { video: [], voz: "x" }])
    assert.equal(latencyBars(e), null, JSON.stringify(e));
  const b = latencyBars({ video: { ...ZERO_VIDEO, servico: "90", atraso: 99.6, total: 99.6 }, voz: ZERO_VOZ });
  assert.deepEqual(segs(b.paths[0]), { atraso: [100, 100] }, "text is not a figure; fractions round to whole ms");
});

test("what the breakdown shows through a session, and what it keeps after it", () => {
  const idle0 = { state: "idle", etapas: { video: ZERO_VIDEO, voz: ZERO_VOZ, diferenca: 0 } };
  const live = { state: "live", etapas: GPU };
  const liveBars = latencyBars(GPU);
  const steps = [
    { name: "idle, no session yet", s: idle0, look: "hidden", bars: null },
    { name: "preparing", s: { state: "provisioning", etapas: idle0.etapas }, look: "hidden", bars: null },
    { name: "live with no figures yet", s: { ...live, etapas: idle0.etapas }, look: "hidden", bars: null },
    { name: "live", s: live, look: "live", bars: liveBars },
    { name: "live, a stream reopening: the last figures, dimmed", s: { state: "live", etapas: idle0.etapas }, look: "stale", bars: liveBars },
    { name: "stopped: the program zeroes them, the page keeps the last", s: idle0, look: "last-session", bars: liveBars },
    { name: "still idle", s: { state: "idle" }, look: "last-session", bars: liveBars },
  ];
  let kept = null;
  for (const st of steps) {
    const shown = latencyShown(st.s, kept);
    assert.equal(shown.look, st.look, st.name);
    assert.deepEqual(shown.bars, st.bars, st.name);
    kept = shown.kept;
  }
  // A program that keeps its last figures after the stop is shown as it says.
  const after = { state: "idle", etapas: { ...GPU, diferenca: -100 } };
  assert.equal(latencyShown(after, liveBars).bars.gap, "imagem 100 ms depois da voz");
  assert.equal(latencyShown(after, null).look, "last-session");
});

test("the automatic sync's switch follows the status, and a change asked for until a later answer has it", () => {
  const on = { sincronia_auto: true }, off = { sincronia_auto: false };
  const cases = [
    { name: "an older program without the member", s: {}, hold: null, poll: 3, want: { available: false, on: false, driven: false, settled: true } },
    { name: "no program", s: null, hold: null, poll: 3, want: { available: false, on: false, driven: false, settled: true } },
    { name: "off", s: off, hold: null, poll: 3, want: { available: true, on: false, driven: false, settled: true } },
    { name: "on: the video slider is the program's", s: on, hold: null, poll: 3, want: { available: true, on: true, driven: true, settled: true } },
    { name: "turned on, the request still out", s: off, hold: { on: true, from: Infinity }, poll: 9, want: { on: true, driven: false, settled: false } },
    { name: "turned on, an answer that began before it", s: off, hold: { on: true, from: 5 }, poll: 4, want: { on: true, driven: false, settled: false } },
    { name: "turned on, a later answer has it", s: on, hold: { on: true, from: 5 }, poll: 5, want: { on: true, driven: true, settled: true } },
    { name: "turned on, a later answer says off: off", s: off, hold: { on: true, from: 5 }, poll: 6, want: { on: false, driven: false, settled: true } },
    { name: "turned off, the request still out: not driven", s: on, hold: { on: false, from: Infinity }, poll: 9, want: { on: false, driven: false } },
  ];
  for (const c of cases) {
    const v = autoSyncView(c.s, c.hold, c.poll);
    assert.deepEqual(Object.fromEntries(Object.keys(c.want).map((k) => [k, v[k]])), c.want, c.name);
  }
});

test("the offer to save the delay in force into the chosen persona", () => {
  const ana = (sync_ms) => ({ id: 7, nome: "Ana", ...(sync_ms === undefined ? {} : { sync_ms }) });
  const cases = [
    { name: "the sync never ran", delay: 380, p: ana(120), auto: false, want: null },
    { name: "no persona chosen", delay: 380, p: undefined, auto: true, want: null },
    { name: "the status gives no delay", delay: null, p: ana(120), auto: true, want: null },
    { name: "the persona has that delay", delay: 380, p: ana(380), auto: true, want: null },
    { name: "the persona has it as a text", delay: 380, p: ana(" 380 "), auto: true, want: null },
    { name: "another delay", delay: 380, p: ana(120), auto: true, want: { delay: 380, text: "em vigor 380 ms · persona 120 ms" } },
    { name: "a persona at 0", delay: 0, p: ana(0), auto: true, want: null },
    { name: "a persona whose delay is not known", delay: 380, p: ana(), auto: true, want: { delay: 380, text: "em vigor 380 ms · persona sem atraso salvo" } },
    { name: "a delay that is not a number", delay: 380, p: ana("abc"), auto: true, want: { delay: 380, text: "em vigor 380 ms · persona sem atraso salvo" } },
  ];
  for (const c of cases) assert.deepEqual(saveOffer(c.delay, c.p, c.auto), c.want, c.name);
});
