"use strict";
// Setting a session up, starting and stopping it, the live controls, and the
// status poll that keeps the session card current.

async function loadDevices() {
  const d = await get("/api/devices", 20000);
  const cam = $("sel-cam"), mic = $("sel-mic");
  if (!d || !Array.isArray(d.cams)) { say($("dev-msg"), "não consegui listar os dispositivos" + (d && d.error ? ": " + d.error : ""), "err"); return; }
  say($("dev-msg"), "");
  const keepCam = localStorage.getItem("velmora.cam"), keepMic = localStorage.getItem("velmora.mic");
  cam.replaceChildren(...d.cams.map((c) => new Option(c.name, c.i)));
  // A test pattern or a video file stands in for every camera.
  if (d.camera_substituta) cam.replaceChildren(new Option(d.camera_substituta, "0"));
  else if (!d.cams.length) cam.replaceChildren(new Option("nenhuma câmera", "0"));
  mic.replaceChildren(new Option("Padrão do sistema", ""), ...(d.mics || []).map((m) => new Option(m.name, m.name)));
  if (keepCam !== null && [...cam.options].some((o) => o.value === keepCam)) cam.value = keepCam;
  if (keepMic !== null && [...mic.options].some((o) => o.value === keepMic)) mic.value = keepMic;
}
$("sel-cam").onchange = () => localStorage.setItem("velmora.cam", $("sel-cam").value);
$("sel-mic").onchange = () => localStorage.setItem("velmora.mic", $("sel-mic").value);
$("sel-persona").onchange = () => choosePersona($("sel-persona").value);

const mode = () => document.querySelector("input[name=mode]:checked").value;
{
  const radios = [...document.querySelectorAll("input[name=mode]")];
  const kept = radios.find((r) => r.value === localStorage.getItem("velmora.mode"));
  if (kept) kept.checked = true;
  for (const r of radios) r.onchange = () => { localStorage.setItem("velmora.mode", mode()); showStartBlock(); };
}
// The start button says up front why a session cannot start.
function showStartBlock() {
  const why = ui.status && ui.status.state === "idle" ? startBlock(ui.status, mode(), ui.blockers) : "";
  if (!ui.starting) $("btn-start").disabled = !!why;
  say($("start-why"), why, "info");
}
$("btn-start").onclick = async () => {
  say($("start-msg"), "");
  say($("s-note"), "");
  ui.stopAsked = false;
  const btn = $("btn-start");
  btn.disabled = true;
  ui.starting = true;
  const body = { persona_id: ui.chosen || null, cam_i: parseInt($("sel-cam").value || "0", 10) || 0, mic_name: $("sel-mic").value, mode: mode() };
  const r = await post("/api/start", body);
  ui.starting = false;
  btn.disabled = false;
  if (!r || !r.ok) say($("start-msg"), r && r.error && !/^sem conex/.test(r.error) ? r.error : (r && r.error) || "o programa recusou o início (há uma sessão em andamento ou você saiu da conta)", "err");
  poll();
};
$("btn-stop").onclick = async () => {
  const btn = $("btn-stop");
  ui.stopAsked = true;
  ui.stopping = true;
  btn.disabled = true;
  btn.textContent = "Parando…";
  say($("s-note"), "");
  const r = await post("/api/stop", {}, 45000);
  ui.stopping = false;
  btn.disabled = false;
  if (r && r.ok) {
    $("acct-credits").textContent = fmtCredits(r.credits);
    $("f-credits").textContent = fmtCredits(r.credits);
    // Only a stop the backend confirmed leaves a balance that is the one left.
    const after = await get("/api/status", 4000);
    if (after && after.msg_tipo === "encerrada_aqui")
      say($("s-note"), `o servidor não confirmou: último saldo conhecido ${fmtCredits(r.credits)} créditos`, "info");
    else say($("s-note"), `restam ${fmtCredits(r.credits)} créditos`, "ok");
  } else say($("s-note"), "não deu para parar: " + (r && r.error ? r.error : "resposta inesperada"), "err");
  poll();
};

// Live controls: the numbers and the sliders follow each other; changes go
// out after a short pause so dragging sends a few requests, not hundreds.
let syncTimer = null;
function showDelay(kind, v) { $("r-" + kind).value = v; $("n-" + kind).value = v; }
function syncFrom(kind, value, typed) {
  const v = clampDelay(value);
  if (kind === "video") ui.videoTouched = true;
  $("r-" + kind).value = v;
  // A box being typed in keeps what is typed until it is out of range.
  if (!typed || String(v) !== $("n-" + kind).value) $("n-" + kind).value = v;
  clearTimeout(syncTimer);
  syncTimer = setTimeout(sendSync, 150);
}
// Between the user's changes the controls show the delays the program
// applies (a persona's own delay, set at its start, among them).
function showDelaysInEffect(delays) {
  if (syncTimer !== null || ui.syncing) return;
  for (const k of ["video", "voz"]) {
    const editing = document.activeElement === $("n-" + k) || document.activeElement === $("r-" + k);
    if (delays[k] !== null && !editing) showDelay(k, Math.min(delays[k], MAX_DELAY_MS));
  }
}
async function sendSync() {
  syncTimer = null;
  ui.syncing = true;
  // A video delay that differs from the one in force switches the automatic
  // sync off: a change of the voice alone hands back the one it set.
  const touched = ui.videoTouched;
  ui.videoTouched = false;
  const auto = !!ui.status && ui.status.sincronia_auto === true;
  const driven = auto && !touched ? delayInEffect(ui.status.atraso_video) : null;
  if (driven !== null) showDelay("video", Math.min(driven, MAX_DELAY_MS));
  const video = driven !== null ? driven : parseInt($("n-video").value, 10) || 0, voz = parseInt($("n-voz").value, 10) || 0;
  localStorage.setItem("velmora.sync", JSON.stringify({ video, voz }));
  const r = await post("/api/sync", { video, voz });
  ui.syncing = false;
  say($("ctl-msg"), r && r.ok ? `atrasos: vídeo ${video} ms · voz ${voz} ms` + (auto && touched ? " · sincronia automática desligada" : "")
    : "não deu para mudar os atrasos: " + (r && r.error || "?"), r && r.ok ? "ok" : "err");
}
for (const k of ["video", "voz"]) {
  $("r-" + k).oninput = () => syncFrom(k, $("r-" + k).value);
  $("n-" + k).oninput = () => syncFrom(k, $("n-" + k).value, true);
  $("n-" + k).onchange = () => syncFrom(k, $("n-" + k).value);
}
// The program forgets the delays and the monitor when it restarts: on every
// (re)connection to a program that applies no delay the page hands it the
// values it last sent; delays already in effect (a persona's) are kept.
async function restoreControls() {
  let saved = {};
  try { saved = JSON.parse(localStorage.getItem("velmora.sync") || "{}") || {}; } catch {}
  const now = ui.status || {};
  const inEffect = (now.atraso_video || 0) > 0 || (now.atraso_voz || 0) > 0;
  const video = clampDelay(inEffect ? now.atraso_video : saved.video), voz = clampDelay(inEffect ? now.atraso_voz : saved.voz);
  showDelay("video", video);
  showDelay("voz", voz);
  $("monitor").checked = localStorage.getItem("velmora.monitor") === "1";
  // Delays the automatic sync is setting are the program's, not these.
  if (!inEffect && now.sincronia_auto !== true) await post("/api/sync", { video, voz });
  await post("/api/monitor", { on: $("monitor").checked });
}
$("monitor").onchange = async () => {
  const on = $("monitor").checked;
  localStorage.setItem("velmora.monitor", on ? "1" : "0");
  const r = await post("/api/monitor", { on });
  if (r && r.ok) say($("ctl-msg"), on ? "monitor ligado: você ouve a voz transformada" : "monitor desligado", "ok");
  else { $("monitor").checked = !on; say($("ctl-msg"), "não deu para mudar o monitor: " + (r && r.error || "?"), "err"); }
};

// The automatic sync: the switch asks, the status says what holds.
$("sync-auto").onchange = async () => {
  const on = $("sync-auto").checked;
  ui.autoHold = { on, from: Infinity };
  const r = await post("/api/sync_auto", { on });
  if (r && r.ok) {
    ui.autoHold = { on, from: ui.pollSeq + 1 };
    say($("ctl-msg"), on ? "sincronia automática ligada: o programa ajusta o atraso do vídeo" : "sincronia automática desligada", "ok");
  } else {
    ui.autoHold = null;
    say($("ctl-msg"), "não deu para mudar a sincronia automática: " + (r && r.error || "?"), "err");
  }
  renderAutoSync();
};
const chosenPersona = () => ui.personas.find((p) => String(pid(p)) === ui.chosen);
function renderAutoSync() {
  const a = autoSyncView(ui.status, ui.autoHold, ui.statusSeq);
  if (a.settled) ui.autoHold = null;
  $("sync-auto-row").classList.toggle("hidden", !a.available);
  $("sync-auto").checked = a.on;
  $("slider-video").classList.toggle("driven", a.driven);
  $("l-video").textContent = a.driven ? "Vídeo · auto" : "Atraso vídeo";
  $("slider-video").title = a.driven ? "a sincronia automática ajusta este atraso; mexer nele desliga a sincronia automática" : "";
  const offer = saveOffer(ui.status ? delayInEffect(ui.status.atraso_video) : null, chosenPersona(), ui.autoSeen);
  $("sync-save").classList.toggle("hidden", !offer);
  $("sync-save").title = offer ? offer.text : "";
  $("sync-save").disabled = ui.savingSync;
}
// The backend keeps no update of a persona: the program saves a copy with
// the new delay and deletes the original, so the chosen one changes its id.
$("sync-save").onclick = async () => {
  const p = chosenPersona();
  const offer = saveOffer(ui.status ? delayInEffect(ui.status.atraso_video) : null, p, ui.autoSeen);
  if (!offer) return;
  ui.savingSync = true;
  renderAutoSync();
  say($("ctl-msg"), "salvando o atraso na persona…", "info");
  const before = pid(p), name = pname(p);
  const r = await post("/api/persona_sync", { id: before, sync_ms: offer.delay }, 60000);
  if (r && r.ok) {
    const id = r.id !== undefined && r.id !== null ? r.id : before;
    const face = localStorage.getItem(faceKey(before));
    if (String(id) !== String(before) && face) { rememberFace(id, face); localStorage.removeItem(faceKey(before)); }
    const listed = await loadPersonas();
    // A list that did not come keeps the saved persona under its new id.
    if (!listed) { p.id = id; p.sync_ms = offer.delay; }
    const saved = ui.personas.find((q) => String(pid(q)) === String(id));
    if (saved && personaSync(saved) === null) saved.sync_ms = offer.delay;
    choosePersona(id);
    say($("ctl-msg"), `atraso de ${offer.delay} ms salvo na persona "${name}"` + (listed ? "" : " (não consegui atualizar a lista de personas)"), listed ? "ok" : "info");
  } else say($("ctl-msg"), "não deu para salvar o atraso na persona: " + (r && r.error || "resposta inesperada"), "err");
  ui.savingSync = false;
  renderAutoSync();
};

// `captioned`: the figures above already say they are the last session's.
function renderLatency(shown, captioned) {
  const box = $("stages"), bars = shown.bars;
  box.classList.toggle("hidden", !bars);
  box.classList.toggle("greyed", shown.look !== "live");
  $("stage-caption").textContent = shown.look === "last-session" && !captioned ? "última sessão" : "";
  if (!bars) return;
  $("stage-bars").replaceChildren(...bars.paths.map((p) => {
    const row = document.createElement("div");
    row.className = "stage-row";
    row.dataset.path = p.path;
    const name = document.createElement("span");
    name.textContent = p.label;
    const track = document.createElement("div");
    track.className = "track";
    track.append(...p.segments.map((g) => {
      const seg = document.createElement("i");
      seg.className = "seg seg-" + g.stage;
      seg.style.width = g.pct + "%";
      seg.title = `${g.label} ${g.ms} ms`;
      return seg;
    }));
    const tot = document.createElement("b");
    tot.className = "tot";
    tot.textContent = p.totalText;
    row.append(name, track, tot);
    return row;
  }));
  $("stage-gap").textContent = bars.gap;
  $("stage-legend").replaceChildren(...bars.legend.map((l) => {
    const item = document.createElement("span");
    const sw = document.createElement("i");
    sw.className = "seg-" + l.stage;
    item.append(sw, l.label);
    return item;
  }));
}

function render(v) {
  const badge = $("s-state");
  badge.textContent = v.badge;
  badge.className = "badge " + (v.badgeClass || v.state);
  $("s-msg").textContent = v.msg;
  if (v.state === "off") return;
  $("s-msg").style.color = v.tone === "bad" ? "var(--bad)" : v.tone === "warn" ? "var(--warn)" : "";
  $("figures").dataset.caption = v.figuresCaption || "";
  $("figures").classList.toggle("last-session", !!v.lastSession);
  $("s-progress").classList.toggle("hidden", v.progress === null);
  if (v.progress !== null) $("s-progress").firstElementChild.style.width = (v.progress * 100).toFixed(1) + "%";
  for (const [id, key] of [["f-fps", "fps"], ["f-lat-v", "lat_v"], ["f-lat-a", "lat_a"], ["f-credits", "credits"], ["f-timer", "timer"]]) $(id).textContent = v.figures[key];
  if (v.accountCredits !== null) $("acct-credits").textContent = v.accountCredits;
  if (!ui.stopping) $("btn-stop").textContent = v.stopLabel;
  $("live-area").classList.toggle("hidden", !v.running);
  $("preview-empty").textContent = v.previewNote;
  $("btn-start").classList.toggle("hidden", v.running);
  $("btn-stop").classList.toggle("hidden", !v.running);
  $("setup").querySelectorAll("select, input").forEach((el) => (el.disabled = v.running));
  $("setup").classList.toggle("hidden", v.running);
  $("check-card").classList.toggle("hidden", v.running);
  $("s-summary").textContent = v.summary;
  if (v.note) say($("s-note"), v.note.text, v.note.kind);
  showDelaysInEffect(v.delays);
  document.body.dataset.state = v.state;
}

let polling = false;
async function poll() {
  if (polling) return;
  polling = true;
  try {
    const seq = ++ui.pollSeq;
    const s = await get("/api/status", 4000);
    const ok = s && typeof s === "object" && typeof s.state === "string";
    const chosen = chosenPersona();
    const view = statusView(ok ? s : null,
      { lastState: ui.lastState, offline: ui.online === false, stopAsked: ui.stopAsked, personaName: chosen ? pname(chosen) : "" });
    ui.status = ok ? s : null;
    ui.statusSeq = seq;
    setOnline(ok);
    render(view);
    if (ok) {
      // A new session starts with no breakdown and no automatic sync of the last one.
      if (view.fresh) { ui.etapas = null; ui.autoSeen = false; }
      if (view.live && s.sincronia_auto === true) ui.autoSeen = true;
      const shown = latencyShown(s, ui.etapas);
      ui.etapas = shown.kept;
      renderLatency(shown, view.lastSession);
    }
    renderAutoSync();
    showStartBlock();
    if (ok) {
      if (view.fresh) resetLive();
      if (view.endedByBackend) ui.stopAsked = true;
      ui.lastState = s.state;
      if (view.live) { pushHistory(s); refreshPreview(); }
      if (view.live && s.mode === "api") startApiVideo(); else stopApiVideo();
    }
  } finally { polling = false; }
}
async function setOnline(ok) {
  const was = ui.online;
  ui.online = ok;
  const down = ok && ui.backendDown;
  $("conn").className = "conn " + (!ok ? "off" : down ? "warn" : "on");
  $("conn-text").textContent = !ok ? "sem conexão" : down ? "servidor indisponível" : "conectado";
  if (ok && was === false) { say($("start-msg"), ""); say($("s-note"), ""); }
  if (ok && was !== true) { restoreControls(); await checkLogin(); }
}
