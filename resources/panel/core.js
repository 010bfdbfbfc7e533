"use strict";
// What every part of the page shares: what it remembers, its requests to the
// program, its messages, and its two tabs.

const $ = (id) => document.getElementById(id);
const ui = {
  loggedIn: null, authMode: "login", personas: [], chosen: localStorage.getItem("velmora.persona") || "",
  status: null, online: null, lastState: null, history: [], previewBusy: false, lastPreviewUrl: null,
  face: null, voice: null,
  stopAsked: false, stopping: false, backendDown: false, meRetry: null, checking: false,
  // Counts logins and logouts made here: a check of the account that began
  // before one of them answers for an account that is no longer the one.
  accountEpoch: 0,
  starting: false, syncing: false, blockers: {},
  // `pollSeq` numbers the status polls, `statusSeq` is the one `status` came
  // from; `etapas` the breakdown kept for this session; `autoHold` a change of
  // the automatic sync not yet in a status; `autoSeen` it ran in this session.
  pollSeq: 0, statusSeq: 0, etapas: null, autoHold: null, autoSeen: false, videoTouched: false, savingSync: false,
};

// One request to the program; a slow request never blocks the page, and a
// lost connection answers as an error rather than throwing.
async function call(method, path, body, timeoutMs = 35000) {
  const ctl = new AbortController();
  const t = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const opts = { method, signal: ctl.signal, cache: "no-store" };
    if (body !== undefined) { opts.headers = { "Content-Type": "application/json" }; opts.body = JSON.stringify(body); }
    const r = await fetch(path, opts);
    const text = await r.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch { data = null; }
    if (!r.ok && (!data || typeof data !== "object")) return { ok: false, error: `erro ${r.status}` };
    return data;
  } catch (e) {
    // `transport`: the program itself did not answer (unlike its own refusals).
    return { ok: false, transport: true, error: ctl.signal.aborted ? "o programa demorou demais para responder" : "sem conexão com o programa" };
  } finally { clearTimeout(t); }
}
const get = (p, ms) => call("GET", p, undefined, ms);
const post = (p, b, ms) => call("POST", p, b === undefined ? {} : b, ms);

function say(el, text, kind) { el.textContent = text || ""; el.className = "msg" + (kind ? " " + kind : ""); }

function tab(which) {
  $("tab-sessao").classList.toggle("on", which === "sessao");
  $("tab-personas").classList.toggle("on", which === "personas");
  $("pane-sessao").classList.toggle("hidden", which !== "sessao");
  $("pane-personas").classList.toggle("hidden", which !== "personas");
  if (which !== "personas") closeSnap();
}
$("tab-sessao").onclick = () => tab("sessao");
$("tab-personas").onclick = () => tab("personas");
