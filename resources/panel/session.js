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
  if (!d.cams.length) cam.replaceChildren(new Option("nenhuma câmera", "0"));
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
  for (const r of radios) r.onchange = () => localStorage.setItem("velmora.mode", mode());
}
$("btn-start").onclick = async () => {
  say($("start-msg"), "");
  say($("s-note"), "");
  ui.stopAsked = false;
  const btn = $("btn-start");
  btn.disabled = true;
  const body = { persona_id: ui.chosen || null, cam_i: parseInt($("sel-cam").value || "0", 10) || 0, mic_name: $("sel-mic").value, mode: mode() };
  const r = await post("/api/start", body);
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
    say($("s-note"), `restam ${fmtCredits(r.credits)} créditos`, "ok");
  } else say($("s-note"), "não deu para parar: " + (r && r.error ? r.error : "resposta inesperada"), "err");
  poll();
};

// Live controls: the numbers and the sliders follow each other; changes go
// out after a short pause so dragging sends a few requests, not hundreds.
let syncTimer = null;
function syncFrom(kind, value) {
  const v = Math.max(0, Math.round(Number(value) || 0));
  $("r-" + kind).value = Math.min(v, 1000);
  $("n-" + kind).value = v;
  clearTimeout(syncTimer);
  syncTimer = setTimeout(sendSync, 150);
}
async function sendSync() {
  const video = parseInt($("n-video").value, 10) || 0, voz = parseInt($("n-voz").value, 10) || 0;
  localStorage.setItem("velmora.sync", JSON.stringify({ video, voz }));
  const r = await post("/api/sync", { video, voz });
  say($("ctl-msg"), r && r.ok ? `atrasos: vídeo ${video} ms · voz ${voz} ms` : "não deu para mudar os atrasos: " + (r && r.error || "?"), r && r.ok ? "ok" : "err");
}
for (const k of ["video", "voz"]) {
  $("r-" + k).oninput = () => syncFrom(k, $("r-" + k).value);
  $("n-" + k).oninput = () => syncFrom(k, $("n-" + k).value);
}
// The program forgets the delays and the monitor when it restarts: on every
// (re)connection the page hands it the values it shows.
async function restoreControls() {
  let saved = {};
  try { saved = JSON.parse(localStorage.getItem("velmora.sync") || "{}") || {}; } catch {}
  const video = Math.max(0, parseInt(saved.video, 10) || 0), voz = Math.max(0, parseInt(saved.voz, 10) || 0);
  for (const [k, v] of [["video", video], ["voz", voz]]) { $("r-" + k).value = Math.min(v, 1000); $("n-" + k).value = v; }
  $("monitor").checked = localStorage.getItem("velmora.monitor") === "1";
  await post("/api/sync", { video, voz });
  await post("/api/monitor", { on: $("monitor").checked });
}
$("monitor").onchange = async () => {
  const on = $("monitor").checked;
  localStorage.setItem("velmora.monitor", on ? "1" : "0");
  const r = await post("/api/monitor", { on });
  if (r && r.ok) say($("ctl-msg"), on ? "monitor ligado: você ouve a voz transformada" : "monitor desligado", "ok");
  else { $("monitor").checked = !on; say($("ctl-msg"), "não deu para mudar o monitor: " + (r && r.error || "?"), "err"); }
};

function render(v) {
  const badge = $("s-state");
  badge.textContent = v.badge;
  badge.className = "badge " + v.state;
  $("s-msg").textContent = v.msg;
  if (v.state === "off") return;
  $("s-msg").style.color = v.tone === "bad" ? "var(--bad)" : "";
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
  $("s-summary").textContent = v.summary;
  if (v.note) say($("s-note"), v.note.text, v.note.kind);
  document.body.dataset.state = v.state;
}

let polling = false;
async function poll() {
  if (polling) return;
  polling = true;
  try {
    const s = await get("/api/status", 4000);
    const ok = s && typeof s === "object" && typeof s.state === "string";
    const chosen = ui.personas.find((p) => String(pid(p)) === ui.chosen);
    const view = statusView(ok ? s : null,
      { lastState: ui.lastState, offline: ui.online === false, stopAsked: ui.stopAsked, personaName: chosen ? pname(chosen) : "" });
    setOnline(ok);
    ui.status = ok ? s : null;
    render(view);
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
