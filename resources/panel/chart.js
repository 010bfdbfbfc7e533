"use strict";
// The live session's preview picture and its chart of the last minute.

function refreshPreview() {
  if (ui.previewBusy) return;
  ui.previewBusy = true;
  fetch("/api/preview.jpg?t=" + Date.now(), { cache: "no-store", signal: AbortSignal.timeout(5000) }).then(async (r) => {
    if (r.status !== 200) return;
    const blob = await r.blob();
    const url = URL.createObjectURL(blob);
    const img = $("preview");
    img.onload = () => { if (ui.lastPreviewUrl) URL.revokeObjectURL(ui.lastPreviewUrl); ui.lastPreviewUrl = url; };
    img.src = url;
    img.dataset.frames = String((parseInt(img.dataset.frames || "0", 10) || 0) + 1);
    $("preview-empty").classList.add("hidden");
  }).catch(() => {}).finally(() => { ui.previewBusy = false; });
}
// A new session starts with an empty chart and no picture of the last one.
function resetLive() {
  ui.history = [];
  const img = $("preview");
  img.removeAttribute("src");
  img.dataset.frames = "0";
  $("preview-empty").classList.remove("hidden");
  drawChart();
}
function pushHistory(s) {
  const now = Date.now();
  ui.history.push({ t: now, fps: s.fps, v: s.lat_v, a: s.lat_a });
  while (ui.history.length && ui.history[0].t < now - 60000) ui.history.shift();
  drawChart();
}
function drawChart() {
  const c = $("chart");
  const dpr = window.devicePixelRatio || 1;
  const w = c.clientWidth || 300, h = c.clientHeight || 102;
  if (c.width !== w * dpr) { c.width = w * dpr; c.height = h * dpr; }
  const g = c.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  g.strokeStyle = "#2e2e3e"; g.lineWidth = 1;
  for (let i = 1; i < 4; i++) { g.beginPath(); g.moveTo(0, (h * i) / 4); g.lineTo(w, (h * i) / 4); g.stroke(); }
  const hs = ui.history;
  if (hs.length < 2) return;
  const now = Date.now();
  const x = (t) => w - ((now - t) / 60000) * w;
  const maxFps = Math.max(30, ...hs.map((p) => p.fps));
  const maxLat = Math.max(100, ...hs.map((p) => Math.max(p.v, p.a)));
  const line = (key, max, color) => {
    g.strokeStyle = color; g.lineWidth = 2; g.beginPath();
    hs.forEach((p, i) => { const y = h - 4 - (p[key] / max) * (h - 12); i ? g.lineTo(x(p.t), y) : g.moveTo(x(p.t), y); });
    g.stroke();
  };
  const css = getComputedStyle(document.documentElement);
  line("fps", maxFps, css.getPropertyValue("--ok").trim());
  line("v", maxLat, css.getPropertyValue("--video").trim());
  line("a", maxLat, css.getPropertyValue("--voice").trim());
  g.fillStyle = "#9a9ab0"; g.font = "10px system-ui";
  g.fillText(`${maxFps} fps / ${maxLat} ms`, 4, 11);
}
