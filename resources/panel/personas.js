"use strict";
// The account's personas: the list, choosing one, deleting one, and saving
// a new one from the form.

function personaList(r) {
  if (Array.isArray(r)) return r;
  if (r && Array.isArray(r.personas)) return r.personas;
  return null;
}
const pname = (p) => p.nome || p.name || "sem nome";
// A backend's list may leave the pictures out (they come with the full
// record, which only the program fetches): the page keeps the faces of the
// personas it made, for their avatars and for mode "api".
const faceKey = (id) => "velmora.face." + id;
function personaFace(p) {
  if (typeof p.face_data === "string" && p.face_data) return p.face_data.startsWith("data:") ? p.face_data : "data:image/jpeg;base64," + p.face_data;
  if (typeof p.face_url === "string" && /^(https?:|data:)/.test(p.face_url)) return p.face_url;
  return localStorage.getItem(faceKey(pid(p))) || "";
}
function rememberFace(id, dataUri) {
  try { localStorage.setItem(faceKey(id), dataUri); } catch {}  // a full storage only costs the avatar
}
const pid = (p) => (p.id !== undefined ? p.id : p.persona_id);
// The list says so ("tem_voz"), or carries the sample itself.
const hasVoice = (p) => p.tem_voz === true || (typeof p.voice_data === "string" && p.voice_data !== "") ||
  (typeof p.voice_url === "string" && p.voice_url !== "");
async function loadPersonas() {
  const r = await get("/api/personas", 30000);
  const list = personaList(r);
  if (!list) { say($("plist-msg"), "não consegui carregar as personas", "err"); return false; }
  say($("plist-msg"), "");
  ui.personas = list;
  renderPersonas();
  return true;
}
function choosePersona(id) {
  ui.chosen = id === undefined || id === null ? "" : String(id);
  localStorage.setItem("velmora.persona", ui.chosen);
  renderPersonas();
}
function renderPersonas() {
  const box = $("plist");
  box.replaceChildren();
  if (!ui.personas.length) {
    const n = document.createElement("div");
    n.className = "empty-note";
    n.textContent = "Nenhuma persona ainda. Crie a primeira abaixo.";
    box.append(n);
  }
  if (ui.chosen && !ui.personas.some((p) => String(pid(p)) === ui.chosen)) ui.chosen = "";
  if (!ui.chosen && ui.personas.length) ui.chosen = String(pid(ui.personas[0]));
  for (const p of ui.personas) {
    const id = String(pid(p));
    const el = document.createElement("div");
    el.className = "persona" + (id === ui.chosen ? " sel" : "");
    el.dataset.id = id;
    const av = document.createElement("div");
    av.className = "avatar";
    const face = personaFace(p);
    if (face) av.style.backgroundImage = `url("${face.replace(/["\\]/g, "")}")`;
    else av.textContent = pname(p).slice(0, 1).toUpperCase();
    const info = document.createElement("div");
    info.className = "info";
    const b = document.createElement("b"); b.textContent = pname(p);
    const voice = document.createElement("span");
    voice.className = "voice-mark" + (hasVoice(p) ? " on" : "");
    voice.textContent = hasVoice(p) ? "com voz" : "sem voz";
    voice.title = hasVoice(p) ? "tem amostra de voz: a voz é transformada" : "sem amostra de voz: a voz passa sem transformação";
    b.append(" ", voice);
    const s = document.createElement("span");
    s.textContent = (p.sync_ms ? `atraso ${p.sync_ms} ms` : "sem atraso próprio") + (id === ui.chosen ? " · escolhida" : "");
    info.append(b, s);
    const use = document.createElement("button");
    use.textContent = id === ui.chosen ? "Escolhida" : "Usar";
    use.disabled = id === ui.chosen;
    use.onclick = () => choosePersona(id);
    const del = document.createElement("button");
    del.className = "danger"; del.textContent = "Apagar";
    del.onclick = () => confirmDelete(el, p);
    el.append(av, info, use, del);
    box.append(el);
  }
  const sel = $("sel-persona");
  sel.replaceChildren(...ui.personas.map((p) => new Option(pname(p), String(pid(p)))));
  if (!ui.personas.length) sel.replaceChildren(new Option("— crie uma persona na aba Personas —", ""));
  sel.value = ui.chosen;
}
function confirmDelete(el, p) {
  const box = document.createElement("div");
  box.className = "confirm";
  const q = document.createElement("span"); q.textContent = `Apagar "${pname(p)}"?`;
  const yes = document.createElement("button"); yes.className = "danger"; yes.textContent = "Sim, apagar";
  const no = document.createElement("button"); no.textContent = "Cancelar";
  no.onclick = () => renderPersonas();
  yes.onclick = async () => {
    yes.disabled = no.disabled = true;
    q.textContent = "apagando…";
    const r = await post("/api/persona_del", { id: pid(p) });
    if (r && r.ok) { localStorage.removeItem(faceKey(pid(p))); say($("plist-msg"), `"${pname(p)}" apagada`, "ok"); await loadPersonas(); }
    else { renderPersonas(); say($("plist-msg"), "não deu para apagar" + (r && r.error ? ": " + r.error : ""), "err"); }
  };
  el.querySelectorAll("button").forEach((b) => b.remove());
  box.append(q, yes, no);
  el.append(box);
}

$("persona-form").onsubmit = async (ev) => {
  ev.preventDefault();
  if (rec) rec.finish();
  const nome = $("p-nome").value.trim();
  if (!nome) { say($("p-msg"), "dê um nome à persona", "err"); return; }
  if (!ui.face) { say($("p-msg"), "escolha uma foto do rosto (arquivo ou webcam)", "err"); return; }
  const body = { nome, face_data: ui.face, sync_ms: Math.max(0, parseInt($("p-sync").value, 10) || 0) };
  if (ui.voice) body.voice_data = ui.voice;
  $("p-save").disabled = true;
  say($("p-msg"), "salvando…", "info");
  const r = await post("/api/personas", body, 60000);
  $("p-save").disabled = false;
  if (r && !r.error && r.ok !== false) {
    const id = r.id !== undefined ? r.id : (r.persona && r.persona.id);
    if (id !== undefined) rememberFace(id, body.face_data);
    say($("p-msg"), `"${nome}" salva`, "ok");
    $("persona-form").reset();
    ui.face = ui.voice = null;
    $("p-face-thumb").style.backgroundImage = "";
    $("p-face-note").textContent = "nenhuma foto escolhida";
    $("p-voice-note").textContent = "nenhuma amostra (sem amostra a voz passa sem transformação)";
    $("p-voice-play").classList.add("hidden");
    await loadPersonas();
    if (id !== undefined) choosePersona(id);
  } else {
    say($("p-msg"), "não deu para salvar: " + (r && r.error ? r.error : "resposta inesperada"), "err");
  }
};
