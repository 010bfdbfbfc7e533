"use strict";
// What the persona form captures: the face picture from a file or the
// webcam, and the voice sample from a WAV file or a recording.

// Face picture: any image becomes a JPEG of at most 512 px on its long side.
function toJpeg(source, w, h) {
  const scale = Math.min(1, 512 / Math.max(w, h));
  const c = document.createElement("canvas");
  c.width = Math.round(w * scale); c.height = Math.round(h * scale);
  c.getContext("2d").drawImage(source, 0, 0, c.width, c.height);
  return c.toDataURL("image/jpeg", 0.9);
}
function setFace(dataUri, note) {
  ui.face = dataUri;
  $("p-face-thumb").style.backgroundImage = `url("${dataUri}")`;
  $("p-face-note").textContent = note;
}
$("p-face-file").onchange = () => {
  const f = $("p-face-file").files[0];
  if (!f) return;
  const url = URL.createObjectURL(f);
  const img = new Image();
  img.onload = () => { setFace(toJpeg(img, img.naturalWidth, img.naturalHeight), f.name); URL.revokeObjectURL(url); };
  img.onerror = () => { say($("p-msg"), "esse arquivo não é uma imagem que eu consiga ler", "err"); URL.revokeObjectURL(url); };
  img.src = url;
};
let snapStream = null;
$("p-snap-open").onclick = async () => {
  try {
    snapStream = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 480 } });
    $("snapcam").srcObject = snapStream;
    $("snap-box").classList.remove("hidden");
  } catch (e) { say($("p-msg"), "não consegui abrir a webcam: " + (e.message || e.name), "err"); }
};
function closeSnap() {
  if (snapStream) snapStream.getTracks().forEach((t) => t.stop());
  snapStream = null;
  $("snapcam").srcObject = null;
  $("snap-box").classList.add("hidden");
}
$("p-snap-close").onclick = closeSnap;
$("p-snap").onclick = () => {
  const v = $("snapcam");
  if (!v.videoWidth) { say($("p-msg"), "a câmera ainda não mostrou imagem", "err"); return; }
  setFace(toJpeg(v, v.videoWidth, v.videoHeight), "foto da webcam");
  closeSnap();
};

// Voice sample: a WAV file as it is, or a recording made here and written
// as 16-bit mono WAV.
function readDataUri(file) {
  return new Promise((res, rej) => { const r = new FileReader(); r.onload = () => res(r.result); r.onerror = () => rej(r.error); r.readAsDataURL(file); });
}
function setVoice(dataUri, note) {
  ui.voice = dataUri;
  $("p-voice-note").textContent = note;
  const a = $("p-voice-play");
  a.src = dataUri; a.classList.remove("hidden");
}
$("p-voice-file").onchange = async () => {
  const f = $("p-voice-file").files[0];
  if (!f) return;
  const head = new Uint8Array(await f.slice(0, 12).arrayBuffer());
  const tag = String.fromCharCode(...head.slice(0, 4)) + String.fromCharCode(...head.slice(8, 12));
  if (tag !== "RIFFWAVE") { say($("p-msg"), "a amostra de voz precisa ser um arquivo WAV", "err"); return; }
  say($("p-msg"), "");
  setVoice((await readDataUri(f)).replace(/^data:[^,]*,/, "data:audio/wav;base64,"), f.name);
};
// The recording as a data URI of its WAV file.
function wavDataUri(chunks, rate) {
  const bytes = wavBytes(chunks, rate);
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return "data:audio/wav;base64," + btoa(bin);
}
let rec = null;
$("p-rec").onclick = async () => {
  if (rec) { rec.finish(); return; }
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: false } });
    // At the program's own rate: a smaller sample, resampled by the browser.
    let ctx;
    try { ctx = new AudioContext({ sampleRate: 16000 }); } catch { ctx = new AudioContext(); }
    const src = ctx.createMediaStreamSource(stream);
    const proc = ctx.createScriptProcessor(4096, 1, 1);
    const chunks = [];
    proc.onaudioprocess = (e) => chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
    src.connect(proc); proc.connect(ctx.destination);
    const started = Date.now();
    const tick = setInterval(() => { $("p-voice-note").innerHTML = `<span class="rec">● gravando</span> ${Math.floor((Date.now() - started) / 1000)} s — fale naturalmente por 10 a 20 s`; }, 250);
    rec = {
      finish() {
        clearInterval(tick);
        src.disconnect(); proc.disconnect();
        stream.getTracks().forEach((t) => t.stop());
        const rate = ctx.sampleRate;
        ctx.close();
        rec = null;
        $("p-rec").textContent = "Gravar";
        if (!chunks.length) { $("p-voice-note").textContent = "nada foi gravado"; return; }
        setVoice(wavDataUri(chunks, rate), `gravação de ${((Date.now() - started) / 1000).toFixed(1)} s`);
      },
    };
    $("p-rec").textContent = "Parar gravação";
  } catch (e) { say($("p-msg"), "não consegui abrir o microfone: " + (e.message || e.name), "err"); }
};
