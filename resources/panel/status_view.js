"use strict";
// What the session card shows for one answer of "/api/status", given what the
// page remembers from the answers before. Plain functions, also loaded by
// node for its tests.

const STATE_TEXT = { idle: "parado", provisioning: "preparando", live: "ao vivo" };
const MODE_TEXT = { gpu: "GPU", api: "API", voz: "só voz" };
// What a live session's badge says while one of its streams or the backend fails.
const TROUBLE = {
  reconectando: { badge: "reconectando", look: "reconnecting" },
  parado: { badge: "parado", look: "reconnecting" },
  sem_contato: { badge: "sem contato", look: "nocontact" },
};
// The first provisioning of an account takes about ten minutes.
const FIRST_TIME_S = 600;
// The sliders' reach; the number boxes beside them go no further.
const MAX_DELAY_MS = 1000;

// A delay as the controls take it: a whole number of ms from 0 to MAX_DELAY_MS.
function clampDelay(v) { return Math.min(MAX_DELAY_MS, Math.max(0, Math.round(Number(v) || 0))); }

// The delay the program applies, or null when the status does not say.
const delayInEffect = (v) => (typeof v === "number" && Number.isFinite(v) ? Math.max(0, Math.round(v)) : null);

// Why a session cannot start now, or "" when it can: the credits, then what
// the device check found missing for that mode (`blockers`: mode -> reason).
function startBlock(s, mode, blockers) {
  if (s && typeof s.credits === "number" && s.credits <= 0) return "sem créditos: recarregue sua conta para iniciar uma sessão";
  const why = blockers && blockers[mode];
  return why ? `o modo ${MODE_TEXT[mode] || mode} não funciona neste computador: ${why}` : "";
}

function fmtCredits(c) { return c === null || c === undefined ? "—" : (typeof c === "number" ? (Number.isInteger(c) ? String(c) : c.toFixed(2)) : String(c)); }

// Against the first time's ten minutes, never quite full until live.
function provisionFraction(waited_s) { return Math.min(0.95, 0.03 + (Math.max(0, waited_s) / FIRST_TIME_S) * 0.92); }

// `s` is the status object, or null when the program did not answer.
// `seen` is what the page remembers: `lastState` (the state of the last
// answer, null before the first), `offline` (the last poll found no program),
// `stopAsked` (the user stopped or logged out since the session began) and
// `personaName` (the chosen persona's name, or "").
function statusView(s, seen) {
  if (!s) return { state: "off", badge: "sem conexão", msg: "o programa não responde; tentando de novo…" };
  const kind = s.msg_tipo || "";
  const idle = s.state === "idle", provisioning = s.state === "provisioning", live = s.state === "live";
  const running = !idle;
  let msg = s.msg || "";
  if (!msg && live) msg = "sua sessão está no ar";
  if (!msg && idle) msg = "pronto para começar";

  // The backend ends a session when the credits run out: the program shows
  // "sem_creditos" only for the moment its stop takes, then the stop's own
  // message. A live session that turns idle with that message, with no stop
  // asked for here, was ended by the backend.
  const outOfCredits = kind === "sem_creditos";
  const endedThere = seen.lastState === "live" && idle && !seen.stopAsked && kind === "encerrada";
  const endedByBackend = outOfCredits || endedThere;
  // A session that was running when the program went away ended with it.
  const lost = seen.offline && !!seen.lastState && seen.lastState !== "idle" && idle;
  let note = null;
  if (endedByBackend) {
    const noCredits = typeof s.credits === "number" && s.credits <= 0;
    note = { text: outOfCredits || noCredits ? "créditos acabaram — sessão encerrada pelo servidor. Recarregue para continuar."
      : "o servidor encerrou a sessão", kind: "err" };
  } else if (lost) note = { text: "o programa foi reiniciado e a sessão terminou", kind: "err" };

  // A live session in trouble says so in its badge too, each kind in a look
  // of its own: never "ao vivo" over a picture that does not move.
  const trouble = live ? TROUBLE[kind] || null : null;
  // A stop the backend did not confirm: the balance shown is the last one
  // known, not what is left.
  const unconfirmed = idle && kind === "encerrada_aqui";
  if (unconfirmed && !note) note = { text: "o servidor não confirmou o fim da sessão: o saldo mostrado é o último conhecido", kind: "info" };
  // After a session its figures stay, as that session's, not as live ones.
  const lastSession = idle && (Number(s.fps) > 0 || Number(s.lat_v) > 0 || Number(s.lat_a) > 0);

  const modeName = MODE_TEXT[s.mode] || s.mode;
  return {
    state: s.state, badge: trouble ? trouble.badge : STATE_TEXT[s.state] || s.state,
    badgeClass: trouble ? trouble.look : s.state,
    trouble: !!trouble, unconfirmed, lastSession,
    figuresCaption: lastSession ? "última sessão" : live ? "ao vivo" : "",
    msg, tone: kind === "erro" || kind === "sem_creditos" ? "bad" : trouble || unconfirmed ? "warn" : "",
    progress: provisioning ? provisionFraction(Number(s.espera_s) || 0) : null,
    idle, provisioning, live, running,
    // The first answer of a session after an idle one.
    fresh: running && seen.lastState === "idle",
    endedByBackend, note,
    figures: { fps: String(s.fps), lat_v: String(s.lat_v), lat_a: String(s.lat_a), credits: fmtCredits(s.credits), timer: s.timer || "--:--:--" },
    delays: { video: delayInEffect(s.atraso_video), voz: delayInEffect(s.atraso_voz) },
    accountCredits: s.credits === null || s.credits === undefined ? null : fmtCredits(s.credits),
    stopLabel: provisioning ? "Cancelar" : "Parar sessão",
    previewNote: s.mode === "voz" ? "sessão só de voz: sem vídeo" : "a prévia aparece aqui durante a sessão",
    // While a session runs its choices are fixed: one line instead of the form.
    summary: running ? `modo ${modeName}` + (seen.personaName ? ` · persona ${seen.personaName}` : "") : "",
  };
}

// The device check's card for one answer of "/api/checagem": a summary, and
// the lines that fail with their fixes (the ones that pass need no room).
function checkView(r) {
  if (!r || !Array.isArray(r.verificacoes)) return { summary: "não consegui verificar este computador" + (r && r.error ? ": " + r.error : ""), failing: [], blockers: {}, ok: false };
  const lines = r.verificacoes;
  const failing = lines.filter((c) => !c.ok).map((c) => ({ id: c.id, item: c.item, detail: c.detalhe || "", fix: c.correcao || "" }));
  const summary = failing.length ? `${lines.length - failing.length} de ${lines.length} itens prontos; falta:` : `tudo pronto (${lines.length} ${lines.length === 1 ? "item" : "itens"})`;
  return { summary, failing, blockers: r.bloqueios && typeof r.bloqueios === "object" ? r.bloqueios : {}, ok: !failing.length };
}

if (typeof module === "object" && module.exports) module.exports = { statusView, provisionFraction, fmtCredits, clampDelay, startBlock, checkView, FIRST_TIME_S, MAX_DELAY_MS };
