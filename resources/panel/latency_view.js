"use strict";
// Where each millisecond goes, from the "etapas" of "/api/status", and the
// automatic sync's switch and its offer to keep the delay it found. Plain
// functions, also loaded by node for its tests.

// Each path's stages in the order a moment of picture or sound passes them.
const STAGES = {
  video: ["captura", "servico", "decodificacao", "atraso", "saida"],
  voz: ["bloco", "servico", "atraso", "saida"],
};
const STAGE_TEXT = { captura: "captura", servico: "serviço", decodificacao: "decodificação", atraso: "atraso", saida: "saída", bloco: "bloco" };
const PATH_TEXT = { video: "vídeo", voz: "voz" };
// People do not notice picture and voice this far apart.
const ALIGNED_MS = 40;

const wholeMs = (v) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.round(v) : 0);
const sharePct = (x) => Math.round(x * 1000) / 10;

// The bars for one "etapas", or null when it says nothing (an older program,
// or no path running). Both bars share one scale, the longer total; a bar's
// stages split its total in proportion, since medians of the stages need not
// add up to the median of the whole.
function latencyBars(etapas) {
  if (!etapas || typeof etapas !== "object") return null;
  const paths = [];
  for (const path of ["video", "voz"]) {
    const e = etapas[path] && typeof etapas[path] === "object" ? etapas[path] : {};
    const parts = STAGES[path].map((stage) => ({ stage, label: STAGE_TEXT[stage], ms: wholeMs(e[stage]) })).filter((p) => p.ms > 0);
    const sum = parts.reduce((a, p) => a + p.ms, 0);
    const total = wholeMs(e.total) || sum;
    if (total > 0) paths.push({ path, label: PATH_TEXT[path], total, totalText: `${total} ms`, parts, sum });
  }
  if (!paths.length) return null;
  const scale = Math.max(...paths.map((p) => p.total));
  for (const p of paths) {
    p.pct = sharePct(p.total / scale);
    p.segments = p.parts.map(({ stage, label, ms }) => ({ stage, label, ms, pct: sharePct((ms / p.sum) * (p.total / scale)) }));
    delete p.parts; delete p.sum;
  }
  const seen = new Set(paths.flatMap((p) => p.segments.map((s) => s.stage)));
  const legend = Object.keys(STAGE_TEXT).filter((s) => seen.has(s)).map((stage) => ({ stage, label: STAGE_TEXT[stage] }));
  return { scale, paths, legend, gap: paths.length === 2 ? gapLine(etapas, paths) : "" };
}

// Positive: the voice reaches the cable after the picture reaches the camera.
function gapLine(etapas, paths) {
  const d = typeof etapas.diferenca === "number" && Number.isFinite(etapas.diferenca) ? Math.round(etapas.diferenca) : paths[1].total - paths[0].total;
  if (Math.abs(d) <= ALIGNED_MS) return "imagem e voz alinhadas";
  return d > 0 ? `voz ${d} ms depois da imagem` : `imagem ${-d} ms depois da voz`;
}

// What the breakdown shows for one status answer, and what the page keeps of
// it: the last figures of this session, shown greyed once it stops (the
// program zeroes a path that no longer runs). `kept` is what the last answer
// left, null at a session's start. A live session with no figures yet (or
// none while a stream reopens) shows what it had, dimmed.
function latencyShown(s, kept) {
  const now = latencyBars(s.etapas);
  if (s.state === "live") return now ? { bars: now, look: "live", kept: now } : { bars: kept, look: kept ? "stale" : "hidden", kept };
  if (s.state === "idle") {
    const last = now || kept;
    return { bars: last, look: last ? "last-session" : "hidden", kept: last };
  }
  return { bars: null, look: "hidden", kept };
}

// The automatic sync's switch. The status is the truth, but a change the
// user just asked for shows until an answer that began after it came back:
// `hold` is { on, from } with `from` the first poll that knows of it
// (Infinity while the request is out), `poll` the answer's own number.
function autoSyncView(s, hold, poll) {
  const available = !!s && typeof s.sincronia_auto === "boolean";
  const truth = available && s.sincronia_auto;
  const held = hold && poll < hold.from;
  const on = held ? hold.on : truth;
  // Only the program moves the video delay: a switch just turned on does not yet.
  return { available, on, driven: truth && on, settled: !held };
}

// A persona's own video delay, or null when its record does not say (blank
// "sync_ms" leaves the delay in force as it was).
function personaSync(p) {
  if (!p) return null;
  const v = p.sync_ms;
  if (typeof v === "number" && Number.isFinite(v)) return Math.trunc(v);
  if (typeof v === "string" && /^\s*[+-]?\d+\s*$/.test(v)) return parseInt(v, 10);
  return null;
}

// The offer to save the delay the automatic sync found into the chosen
// persona, or null: only while the sync runs or after it ran in this session
// (`autoOn`), and only when the persona's own delay is another. `delay` is the
// video delay in force, null when the status does not say.
function saveOffer(delay, persona, autoOn) {
  if (!autoOn || !persona || delay === null) return null;
  const own = personaSync(persona);
  if (own === delay) return null;
  return { delay, text: `em vigor ${delay} ms · persona ${own === null ? "sem atraso salvo" : own + " ms"}` };
}

if (typeof module === "object" && module.exports) module.exports = { latencyBars, latencyShown, autoSyncView, saveOffer, personaSync, ALIGNED_MS };
