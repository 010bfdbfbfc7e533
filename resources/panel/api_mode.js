"use strict";
// Mode "api": the outside video service makes the picture in the page.

// The service is reached through an adapter: window.VelmoraVideoService, made
// by the service's official client that the build bundles into this page,
// with connect({token, stream, face}) answering a MediaStream (or a video
// element) of the transformed picture. Without it the page says the service
// is unavailable and posts nothing.
const api = { run: 0, on: false, busy: false, timer: null, cam: null, out: null, canvas: null, posted: 0 };
async function startApiVideo() {
  if (api.on) return;
  api.on = true;
  const run = ++api.run;
  const current = () => api.on && api.run === run;
  const m = $("api-msg");
  say(m, "modo API: pedindo o acesso ao serviço de vídeo…", "info");
  const tok = await get("/api/fal_token", 30000);
  if (!current()) return;
  if (!tok || !tok.ok) { say(m, "modo API: sem acesso ao serviço de vídeo (" + (tok && tok.error || "?") + ")", "err"); return; }
  const service = window.VelmoraVideoService;
  if (!service || typeof service.connect !== "function") { say(m, "modo API: o serviço de vídeo externo não está disponível nesta instalação — nenhum vídeo é enviado", "err"); return; }
  let cam = null;
  try {
    cam = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 480 } });
    if (current()) say(m, "modo API: conectando ao serviço de vídeo…", "info");
    api.cam = cam;
    const persona = ui.personas.find((p) => String(pid(p)) === ui.chosen);
    const face = (persona && personaFace(persona)) || undefined;
    const out = await service.connect({ token: tok.token, stream: cam, face });
    // A stop while connecting: what the late connection brought is let go.
    if (!current()) { releaseApi(cam); return; }
    let video = out;
    if (out instanceof MediaStream) { video = document.createElement("video"); video.muted = true; video.playsInline = true; video.srcObject = out; await video.play(); }
    api.out = video;
    api.canvas = document.createElement("canvas");
    api.canvas.width = 640; api.canvas.height = 480;
    api.timer = setInterval(postFrame, 1000 / 15);
    say(m, "modo API: enviando o vídeo transformado", "ok");
  } catch (e) {
    releaseApi(cam);
    if (!current()) return;
    api.cam = null;
    say(m, "modo API: o serviço de vídeo não pôde ser alcançado (" + (e.message || e) + ")", "err");
  }
}
function postFrame() {
  if (api.busy || !api.out) return;
  const v = api.out;
  if (v.readyState !== undefined && v.readyState < 2) return;
  api.busy = true;
  api.canvas.getContext("2d").drawImage(v, 0, 0, 640, 480);
  api.canvas.toBlob((blob) => {
    if (!blob || !api.on) { api.busy = false; return; }
    fetch("/api/vframe", { method: "POST", body: blob, headers: { "Content-Type": "image/jpeg" }, signal: AbortSignal.timeout(5000) })
      .then(() => { api.posted++; document.body.dataset.framesPosted = String(api.posted); })
      .catch(() => {}).finally(() => { api.busy = false; });
  }, "image/jpeg", 0.8);
}
function releaseApi(cam) {
  if (cam) cam.getTracks().forEach((t) => t.stop());
  if (window.VelmoraVideoService && typeof window.VelmoraVideoService.disconnect === "function") {
    try { window.VelmoraVideoService.disconnect(); } catch {}
  }
}
function stopApiVideo() {
  if (!api.on) return;
  api.on = false;
  clearInterval(api.timer);
  api.timer = null;
  releaseApi(api.cam);
  api.cam = api.out = null;
  say($("api-msg"), "");
}
