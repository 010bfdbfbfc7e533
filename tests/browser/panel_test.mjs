// The control panel in headless Chromium against the real program and the
// demo backend, each in a process of its own: a new user registers, logs
// in, makes personas, runs a session in mode "gpu" and in mode "api",
// changes the live controls, reads the latency breakdown, turns the
// automatic sync on and saves its delay into the persona, stops, survives
// restarts of the program and of the backend, logs out and in again, and
// runs out of credits.
//
// Usage: node panel_test.mjs VELMORA DEMO_BACKEND ARTEFACT_DIR
// Screenshots of the main states go into ARTEFACT_DIR.

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { deflateSync } from "node:zlib";
import { join } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { prepareHome, startDemo } from "./demo_peer.mjs";

const [velmoraBin, demoBin, artefacts] = process.argv.slice(2);
if (!velmoraBin || !demoBin || !artefacts) {
  console.error("usage: node panel_test.mjs VELMORA DEMO_BACKEND ARTEFACT_DIR");
  process.exit(2);
}
mkdirSync(artefacts, { recursive: true });
const WAIT_MS = 30000;
// The demo's session is ready this long after its start: the progress shows.
const DEMO_ARGS = ["--provisioning-s", "2", "--credits-per-s", "1"];

const children = [];
function cleanUp() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
}
process.on("exit", cleanUp);

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// The program, started as a user would have it with no window; ready once
// it answers the page.
async function startVelmora(env) {
  const child = spawn(velmoraBin, [], { env, stdio: ["ignore", "inherit", "inherit"] });
  children.push(child);
  const exited = new Promise((_, reject) => child.once("exit", (code) => reject(new Error(`velmora ended with ${code}`))));
  const ready = (async () => {
    for (;;) {
      try {
        const r = await fetch(`http://127.0.0.1:${env.VELMORA_PORT}/`);
        if (r.ok) return;
      } catch {}
      await new Promise((r) => setTimeout(r, 50));  // the port opens with no other signal to wait on
    }
  })();
  await Promise.race([ready, exited]);
  return child;
}
function stopProcess(child) {
  return new Promise((resolve) => { child.once("exit", resolve); child.kill("SIGTERM"); });
}

// A 64 by 64 picture as a PNG file, and one second of a tone as a WAV file.
function png() {
  const w = 64, h = 64;
  const crc = (bytes) => {
    let c = ~0;
    for (const byte of bytes) { c ^= byte; for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1)); }
    return ~c >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0); out.write(type, 4); data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0); head.writeUInt32BE(h, 4); head[8] = 8; head[9] = 2;  // 8-bit RGB
  const rows = Buffer.alloc(h * (1 + w * 3));
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const o = y * (1 + w * 3) + 1 + x * 3;
    rows[o] = 200; rows[o + 1] = y * 4; rows[o + 2] = x * 4;
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", head),
    chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}
function wav() {
  const rate = 16000, n = rate;
  const b = Buffer.alloc(44 + n * 2);
  b.write("RIFF", 0); b.writeUInt32LE(36 + n * 2, 4); b.write("WAVE", 8); b.write("fmt ", 12);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write("data", 36); b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 220 * i) / rate)), 44 + i * 2);
  return b;
}

function chromiumPath() {
  for (const name of ["chromium", "chromium-browser"]) {
    try { return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim(); } catch {}
  }
  throw new Error("chromium is not on PATH (scripts/install-deps installs it)");
}

let step = "start";
let failPage = null;
const began = Date.now();
function at(name) {
  step = name;
  console.log(`${((Date.now() - began) / 1000).toFixed(1).padStart(6)} s  ${name}`);
}
const shot = (page, name) => page.screenshot({ path: join(artefacts, `${name}.png`) });
const text = (page, sel) => page.locator(sel).innerText();
async function waitText(page, sel, expected, timeout = WAIT_MS) {
  await page.waitForFunction(
    ([s, e]) => { const el = document.querySelector(s); return el && (e.startsWith("/") ? new RegExp(e.slice(1, -1)).test(el.textContent) : el.textContent.includes(e)); },
    [sel, expected], { timeout });
}
// The app window is 560 by 760: a live session's screen shows whole in it,
// with room to spare for the window's own title bar.
const TITLE_BAR_PX = 40;
async function expectNoScroll(page, what) {
  const { scroll, content, view } = await page.evaluate(() => ({ scroll: document.scrollingElement.scrollHeight,
    content: Math.ceil(document.querySelector("main").getBoundingClientRect().bottom + window.scrollY), view: window.innerHeight }));
  assert.ok(scroll <= view, `${what}: the page scrolls (${scroll} px in a ${view} px window)`);
  assert.ok(content <= view - TITLE_BAR_PX, `${what}: the page is ${content} px high in a ${view} px window`);
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velmora-panel-"));
  let browser, devices, demo;
  try {
    devices = prepareHome(home);
    const demoPort = await freePort();
    const demoData = join(home, "demo");
    demo = await startDemo(demoBin, { data: demoData, port: demoPort, args: DEMO_ARGS });
    children.push(demo.child);
    const port = await freePort();
    const env = { ...process.env, HOME: home, XDG_CACHE_HOME: join(home, "cache"), VELMORA_WINDOW: "none",
      VELMORA_PORT: String(port), VELMORA_BACKEND: demo.backend, VELMORA_CA_FILE: demo.ca,
      VELMORA_WEBCAM: "test-pattern", VELMORA_VCAM: devices.vcam };
    delete env.XDG_CONFIG_HOME;
    let velmora = await startVelmora(env);

    const args = ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
      "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args });
    const context = await browser.newContext({ viewport: { width: 560, height: 760 } });
    const page = await context.newPage();
    failPage = page;
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    // Every address outside the program is refused. Before mode "api" none is
    // asked for (nothing is loaded from the internet); in mode "api" only the
    // video service's client may try its service.
    const outside = [], serviceAttempts = [];
    const local = (u) => u.startsWith(`http://127.0.0.1:${port}/`) || u.startsWith("blob:") || u.startsWith("data:");
    await context.route((u) => !local(u.href), (route) => {
      (apiStarted ? serviceAttempts : outside).push(route.request().url());
      return route.abort("addressunreachable");
    });
    await context.routeWebSocket(() => true, (ws) => { (apiStarted ? serviceAttempts : outside).push(ws.url()); ws.close(); });
    let apiStarted = false;
    const pageLoad = page.waitForResponse((r) => r.url().endsWith("/video-service.js"));
    await page.goto(`http://127.0.0.1:${port}/`);

    at("the page is marked Portuguese, with no offer to translate it");
    assert.deepEqual(await page.evaluate(() => ({ lang: document.documentElement.lang, translate: document.documentElement.getAttribute("translate"),
      google: document.querySelector("meta[name=google]") && document.querySelector("meta[name=google]").content })),
    { lang: "pt-BR", translate: "no", google: "notranslate" });

    at("the page is small and its script a file of its own");
    const root = await fetch(`http://127.0.0.1:${port}/`);
    const rootBytes = (await root.arrayBuffer()).byteLength;
    assert.ok(rootBytes < 100000, `"/" is ${rootBytes} bytes`);
    const script = await pageLoad;
    assert.equal(script.status(), 200);
    assert.match(script.headers()["etag"] || "", /^".+"$/);

    at("the account screen");
    await page.locator("#auth").waitFor({ state: "visible" });
    await waitText(page, "#conn-text", "conectado");
    await shot(page, "01-entrar");

    at("a registration that asks for the e-mail's confirmation shows the message");
    // The demo signs every new account in at once: the program's answer for
    // a backend that asks for a confirmation stands in for it here.
    await page.route("**/api/auth", (route) => route.fulfill({ contentType: "application/json",
      body: JSON.stringify({ ok: false, error: "Confirme seu e-mail para entrar." }) }), { times: 1 });
    await page.click("#tab-register");
    await page.fill("#email", "ana@exemplo.com");
    await page.fill("#senha", "segredo1");
    await page.click("#auth-submit");
    await waitText(page, "#auth-msg", "Confirme seu e-mail para entrar.");
    assert.ok(await page.locator("#tab-login.on").isVisible(), "the form turns to the login");
    await shot(page, "02-confirmar");

    at("registration signs in");
    await page.click("#tab-register");
    await page.fill("#senha", "segredo1");
    await page.click("#auth-submit");
    await page.locator("#app").waitFor({ state: "visible" });
    await waitText(page, "#acct-email", "ana@exemplo.com");
    await waitText(page, "#acct-credits", "/^300$/");
    assert.equal(await page.evaluate(() => JSON.stringify(localStorage).includes("vk_")), false, "no key in the page's storage");

    at("a second registration of the address shows the backend's refusal");
    await page.click("#logout");
    await page.locator("#auth").waitFor({ state: "visible" });
    await page.click("#tab-register");
    await page.fill("#email", "ana@exemplo.com");
    await page.fill("#senha", "outra");
    await page.click("#auth-submit");
    await waitText(page, "#auth-msg", "e-mail já cadastrado");
    assert.ok(await page.locator("#auth-msg.err").isVisible());

    at("a wrong password shows the backend's message");
    await page.click("#tab-login");
    await page.fill("#email", "ana@exemplo.com");
    await page.fill("#senha", "errada");
    await page.click("#auth-submit");
    await waitText(page, "#auth-msg", "e-mail ou senha incorretos");
    assert.ok(await page.locator("#auth-msg.err").isVisible());

    at("login");
    await page.fill("#senha", "segredo1");
    await page.click("#auth-submit");
    await page.locator("#app").waitFor({ state: "visible" });
    await waitText(page, "#acct-email", "ana@exemplo.com");
    await waitText(page, "#acct-credits", "/^300$/");

    at("an account without personas starts on the personas tab");
    await page.locator("#pane-personas").waitFor({ state: "visible" });
    await page.locator(".empty-note").waitFor();
    await waitText(page, "#p-msg", "Comece criando sua persona");

    at("a persona from files");
    await page.fill("#p-nome", "Ana apresentadora");
    assert.equal(await page.locator("#new-persona label", { hasText: "Rosto" }).innerText(), "Rosto (foto)");
    await page.setInputFiles("#p-face-file", { name: "rosto.png", mimeType: "image/png", buffer: png() });
    await waitText(page, "#p-face-note", "rosto.png");
    await page.setInputFiles("#p-voice-file", { name: "voz.wav", mimeType: "audio/wav", buffer: wav() });
    await waitText(page, "#p-voice-note", "voz.wav");
    await page.fill("#p-sync", "120");
    await page.click("#p-save");
    await waitText(page, "#p-msg", "\"Ana apresentadora\" salva");
    const ana = page.locator(".persona", { hasText: "Ana apresentadora" });
    await ana.waitFor();
    assert.match(await ana.locator(".avatar").evaluate((e) => e.style.backgroundImage), /data:image\/jpeg;base64,/, "the PNG went as a JPEG");
    assert.match(await ana.innerText(), /atraso 120 ms/);
    assert.equal(await ana.locator(".voice-mark.on").innerText(), "com voz", "a persona with a voice sample is marked");

    at("a persona from the webcam and a recording");
    await page.fill("#p-nome", "Rascunho");
    await page.click("#p-snap-open");
    await page.waitForFunction(() => document.querySelector("#snapcam").videoWidth > 0, null, { timeout: WAIT_MS });
    await page.click("#p-snap");
    await waitText(page, "#p-face-note", "foto da webcam");
    await page.click("#p-rec");
    await waitText(page, "#p-voice-note", "/gravando 1 s/");
    await page.click("#p-rec");
    await waitText(page, "#p-voice-note", "gravação de");
    const recorded = await page.evaluate(() => {
      const bin = atob(ui.voice.split(",")[1]);
      const v = new DataView(Uint8Array.from(bin, (c) => c.charCodeAt(0)).buffer);
      return { tag: bin.slice(0, 4) + bin.slice(8, 12), rate: v.getUint32(24, true), bits: v.getUint16(34, true), data: v.getUint32(40, true) };
    });
    assert.equal(recorded.tag, "RIFFWAVE", "the recording is a WAV");
    assert.equal(recorded.rate, 16000);
    assert.equal(recorded.bits, 16);
    assert.ok(recorded.data >= 16000, "half a second of sound or more, as recorded for over a second");
    await page.click("#p-save");
    const draft = page.locator(".persona", { hasText: "Rascunho" });
    await draft.waitFor();
    await shot(page, "03-personas");

    at("picking a persona");
    await draft.getByRole("button", { name: "Escolhida" }).waitFor();
    await ana.getByRole("button", { name: "Usar" }).click();
    await ana.getByRole("button", { name: "Escolhida" }).waitFor();

    at("deleting asks first");
    await draft.getByRole("button", { name: "Apagar" }).click();
    await draft.getByText("Cancelar").click();
    await draft.getByRole("button", { name: "Apagar" }).click();
    await shot(page, "04-apagar");
    await draft.getByText("Sim, apagar").click();
    await draft.waitFor({ state: "detached" });
    await ana.getByRole("button", { name: "Escolhida" }).waitFor();

    at("devices are offered");
    await page.click("#tab-sessao");
    await page.waitForFunction(() => document.querySelector("#sel-mic").options.length > 1, null, { timeout: WAIT_MS });
    assert.ok((await page.locator("#sel-mic option").allInnerTexts()).includes(devices.mic));
    assert.deepEqual(await page.locator("#sel-cam option").allInnerTexts(), ["Padrão de teste"],
      "the test pattern shows as the camera it stands in for");
    await shot(page, "05a-preparar");
    await page.selectOption("#sel-mic", devices.mic);

    at("the device check's card lists what is missing, with the fix to copy");
    await page.waitForFunction(() => !/verificando/.test(document.querySelector("#check-summary").textContent), null, { timeout: WAIT_MS });
    const failingChecks = await page.locator("#check-list li").evaluateAll((els) => els.map((e) => e.dataset.id));
    for (const ready of ["camera_virtual", "cameras", "cabo", "saida", "backend"])
      assert.ok(!failingChecks.includes(ready), `${ready} is ready here (the y4m file, the test pattern, the home's ALSA devices, the demo): ${failingChecks}`);
    if (failingChecks.includes("som")) {
      // No sound server on this machine: its line carries the command to copy.
      assert.match(await page.locator("#check-list li[data-id=som] code").innerText(), /apt-get install/);
      await page.locator("#check-list li[data-id=som] button").click();
      await waitText(page, "#check-list li[data-id=som] button", "/copiado|selecionado/");
    }
    assert.ok(await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth), "the card's fixes wrap within the window");
    await shot(page, "05b-checagem");

    at("a mode the computer cannot run says why before the start");
    const noModule = "câmera virtual (v4l2loopback \"Velmora\"): o módulo v4l2loopback não está carregado";
    await page.route("**/api/checagem", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify({
      verificacoes: [{ id: "camera_virtual", item: "câmera virtual (v4l2loopback \"Velmora\")", ok: false,
        detalhe: "o módulo v4l2loopback não está carregado", correcao: "sudo modprobe v4l2loopback devices=1 card_label=\"Velmora\" exclusive_caps=1" }],
      bloqueios: { gpu: noModule, api: noModule } }) }), { times: 1 });
    await page.click("#check-again");
    await page.check("input[name=mode][value=gpu]");
    await waitText(page, "#start-why", "o modo GPU não funciona neste computador: " + noModule);
    assert.ok(await page.locator("#btn-start").isDisabled());
    await shot(page, "05c-modo-bloqueado");
    await page.check("input[name=mode][value=voz]");
    await page.waitForFunction(() => !document.querySelector("#btn-start").disabled, null, { timeout: WAIT_MS });
    assert.equal(await text(page, "#start-why"), "", "voice only needs no virtual camera");
    await page.click("#check-again");
    await page.waitForFunction(() => !document.querySelector("#check-list li[data-id=camera_virtual]"), null, { timeout: WAIT_MS });

    at("a session in mode gpu provisions");
    assert.equal(await page.locator("#sel-persona").inputValue(), await ana.getAttribute("data-id"));
    await page.check("input[name=mode][value=gpu]");
    await page.click("#btn-start");
    await page.locator("#s-state.provisioning").waitFor();
    await page.locator("#s-progress").waitFor({ state: "visible" });
    await waitText(page, "#s-msg", "preparando sua GPU... 0m0");
    assert.equal(await text(page, "#btn-stop"), "Cancelar");
    await shot(page, "05-preparando");

    at("the session goes live with preview and figures");
    await page.locator("#s-state.live").waitFor({ timeout: WAIT_MS });
    assert.ok(await page.locator("#s-progress").isHidden());
    await page.waitForFunction(() => Number(document.querySelector("#f-fps").textContent) > 0, null, { timeout: WAIT_MS });
    await page.waitForFunction(() => Number(document.querySelector("#f-lat-v").textContent) > 0 &&
      Number(document.querySelector("#f-lat-a").textContent) > 0, null, { timeout: WAIT_MS });
    const timer0 = await text(page, "#f-timer");
    assert.match(timer0, /^\d\d:\d\d:\d\d$/);
    await page.waitForFunction((t) => document.querySelector("#f-timer").textContent !== t, timer0, { timeout: WAIT_MS });
    // The preview changes: two different pictures from the moving test pattern.
    const previewPixels = () => page.evaluate(() => {
      const img = document.querySelector("#preview");
      if (!img.complete || !img.naturalWidth) return null;
      const c = document.createElement("canvas"); c.width = 32; c.height = 24;
      const g = c.getContext("2d"); g.drawImage(img, 0, 0, 32, 24);
      return Array.from(g.getImageData(0, 0, 32, 24).data).join(",");
    });
    await page.waitForFunction(() => document.querySelector("#preview").naturalWidth === 320, null, { timeout: WAIT_MS });
    const first = await previewPixels();
    await page.waitForFunction(() => Number(document.querySelector("#preview").dataset.frames) >= 3, null, { timeout: WAIT_MS });
    let changed = false;
    for (let i = 0; i < 50 && !changed; i++) {
      await page.waitForFunction((n) => Number(document.querySelector("#preview").dataset.frames) > n,
        await page.evaluate(() => Number(document.querySelector("#preview").dataset.frames)), { timeout: WAIT_MS });
      const now = await previewPixels();
      changed = now !== null && now !== first;
    }
    assert.ok(changed, "the preview picture changes while live");
    await page.waitForFunction(() => ui.history.length >= 3, null, { timeout: WAIT_MS });
    const chartInk = await page.evaluate(() => {
      const c = document.querySelector("#chart");
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let coloured = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && (d[i] > 60 || d[i + 1] > 120)) coloured++;
      return coloured;
    });
    assert.ok(chartInk > 0, "the chart draws its lines");
    await expectNoScroll(page, "live in mode gpu");
    await shot(page, "06-ao-vivo");

    at("the sliders show the delays in effect: the persona's own");
    await page.waitForFunction(() => document.querySelector("#r-video").value === "120" && document.querySelector("#n-video").value === "120",
      null, { timeout: WAIT_MS });
    assert.equal(await page.locator("#r-voz").inputValue(), "0");

    at("a delay box goes no further than its slider");
    assert.equal(await page.locator("#n-video").getAttribute("max"), await page.locator("#r-video").getAttribute("max"));
    const syncMax = page.waitForRequest((r) => r.url().endsWith("/api/sync") && r.postDataJSON().video === 1000);
    await page.fill("#n-video", "99999");
    assert.deepEqual((await syncMax).postDataJSON(), { video: 1000, voz: 0 });
    assert.equal(await page.locator("#n-video").inputValue(), "1000");
    await page.waitForFunction(async () => (await (await fetch("/api/status")).json()).atraso_video === 1000, null, { timeout: WAIT_MS });

    at("the live controls reach the program");
    const syncReq = page.waitForRequest((r) => r.url().endsWith("/api/sync") && r.postDataJSON().video === 250);
    await page.fill("#n-video", "250");
    assert.deepEqual((await syncReq).postDataJSON(), { video: 250, voz: 0 });
    await waitText(page, "#ctl-msg", "atrasos: vídeo 250 ms · voz 0 ms");
    assert.equal(await page.locator("#r-video").inputValue(), "250");
    const syncVoz = page.waitForRequest((r) => r.url().endsWith("/api/sync") && r.postDataJSON().voz === 300);
    await page.locator("#r-voz").fill("300");
    assert.deepEqual((await syncVoz).postDataJSON(), { video: 250, voz: 300 });
    await waitText(page, "#ctl-msg", "voz 300 ms");
    const monReq = page.waitForRequest((r) => r.url().endsWith("/api/monitor"));
    await page.locator("#monitor").check();
    assert.deepEqual((await monReq).postDataJSON(), { on: true });
    await waitText(page, "#ctl-msg", "monitor ligado");
    await expectNoScroll(page, "live with the controls' message");

    at("the latency breakdown: a bar per path by stage, on one scale, with the gap");
    // The status carries the program's own figures, with the stages and the
    // automatic sync laid over it; the test plays the program's part of the
    // sync: it sets the video delay while on, and a posted video delay other
    // than the one in force switches it off.
    const base = `http://127.0.0.1:${port}`;
    // The stages each mode runs (mode "api" measures only the end of the
    // video path); a session that is not live has none.
    const voz = { bloco: 500, servico: 200, atraso: 0, saida: 60, total: 760 };
    const none = { captura: 0, servico: 0, decodificacao: 0, atraso: 0, saida: 0, total: 0 };
    const ETAPAS = {
      gpu: { video: { captura: 38, servico: 120, decodificacao: 6, atraso: 300, saida: 16, total: 480 }, voz, diferenca: 280 },
      api: { video: { ...none, atraso: 500, saida: 20, total: 520 }, voz, diferenca: 240 },
      voz: { video: none, voz, diferenca: 0 },
    };
    const NONE = { video: none, voz: { bloco: 0, servico: 0, atraso: 0, saida: 0, total: 0 }, diferenca: 0 };
    const AUTO_MS = 380;
    const sync = { auto: false };
    await page.route("**/api/status", async (route) => {
      let real;
      try { real = await (await route.fetch()).json(); } catch { return route.abort("connectionrefused"); }  // the program is down
      const over = { etapas: real.state === "live" ? ETAPAS[real.mode] || NONE : NONE, sincronia_auto: sync.auto, ...(sync.auto ? { atraso_video: AUTO_MS } : {}) };
      await route.fulfill({ json: { ...real, ...over } });
    });
    await page.route("**/api/sync", (route) => {
      if (sync.auto && route.request().postDataJSON().video !== AUTO_MS) sync.auto = false;
      return route.continue();
    });
    const stageRows = async () => (await text(page, "#stage-bars")).replace(/\s+/g, " ");
    await page.locator("#stages").waitFor({ state: "visible" });
    await page.locator("#sync-auto-row").waitFor({ state: "visible" });
    // The program's own figures may show first: the laid-over ones follow at the next poll.
    await page.waitForFunction(() => (document.querySelector("#stage-bars") || {}).innerText?.includes("480 ms"));
    const bars = await page.evaluate(() => [...document.querySelectorAll("#stage-bars .stage-row")].map((row) => {
      const track = row.querySelector(".track").getBoundingClientRect();
      const segs = [...row.querySelectorAll(".seg")].map((g) => g.getBoundingClientRect());
      return { text: row.innerText.replace(/\s+/g, " "), fill: segs.reduce((a, g) => a + g.width, 0) / track.width,
        inside: segs.every((g) => g.left >= track.left - 0.5 && g.right <= track.right + 0.5 && g.height > 0), segs: segs.length };
    }));
    assert.deepEqual(bars.map((b) => [b.text, b.segs, b.inside]), [["vídeo 480 ms", 5, true], ["voz 760 ms", 3, true]]);
    assert.ok(Math.abs(bars[0].fill - 480 / 760) < 0.01 && Math.abs(bars[1].fill - 1) < 0.01, `both bars on one scale: ${bars.map((b) => b.fill)}`);
    assert.equal(await text(page, "#stage-gap"), "voz 280 ms depois da imagem");
    assert.equal((await text(page, "#stage-legend")).replace(/\s+/g, " "), "captura serviço decodificação atraso saída bloco");
    assert.equal(await page.locator("#sync-auto").isChecked(), false);
    await expectNoScroll(page, "live with the latency breakdown");
    await shot(page, "06b-etapas");

    at("a switch of the automatic sync that the program refuses goes back, saying why");
    await page.route("**/api/sync_auto", (route) => route.fulfill({ json: { ok: false, error: "recusado pelo programa" } }), { times: 1 });
    await page.locator("#sync-auto").click();
    await waitText(page, "#ctl-msg", "não deu para mudar a sincronia automática: recusado pelo programa");
    assert.equal(await page.locator("#sync-auto").isChecked(), false);

    at("the automatic sync on: the video slider follows the program, still the user's to move");
    await page.route("**/api/sync_auto", (route) => { sync.auto = route.request().postDataJSON().on === true; return route.fulfill({ json: { ok: true } }); });
    const autoReq = page.waitForRequest((r) => r.url().endsWith("/api/sync_auto"));
    await page.locator("#sync-auto").click();
    assert.deepEqual((await autoReq).postDataJSON(), { on: true });
    await page.locator("#slider-video.driven").waitFor();
    await page.waitForFunction((ms) => document.querySelector("#n-video").value === String(ms) && document.querySelector("#r-video").value === String(ms),
      AUTO_MS, { timeout: WAIT_MS });
    assert.equal(await text(page, "#l-video"), "Vídeo · auto");
    assert.equal(await page.locator("#sync-auto").isChecked(), true);
    await page.locator("#sync-save").waitFor({ state: "visible" });
    assert.equal(await page.locator("#sync-save").getAttribute("title"), `em vigor ${AUTO_MS} ms · persona 120 ms`);
    await expectNoScroll(page, "live with the automatic sync and its offer");
    await shot(page, "06c-sincronia-automatica");
    // The voice alone: the video delay posted is the one in force, and the sync stays on.
    const vozOnly = page.waitForRequest((r) => r.url().endsWith("/api/sync") && r.postDataJSON().voz === 200);
    await page.locator("#r-voz").fill("200");
    assert.deepEqual((await vozOnly).postDataJSON(), { video: AUTO_MS, voz: 200 });
    await waitText(page, "#ctl-msg", `atrasos: vídeo ${AUTO_MS} ms · voz 200 ms`);
    assert.equal(sync.auto, true);
    // The video by hand: the program switches the sync off, and the switch shows it.
    const byHand = page.waitForRequest((r) => r.url().endsWith("/api/sync") && r.postDataJSON().video === 400);
    await page.fill("#n-video", "400");
    assert.deepEqual((await byHand).postDataJSON(), { video: 400, voz: 200 });
    await waitText(page, "#ctl-msg", "atrasos: vídeo 400 ms · voz 200 ms · sincronia automática desligada");
    await page.waitForFunction(() => !document.querySelector("#sync-auto").checked && !document.querySelector("#slider-video.driven"), null, { timeout: WAIT_MS });
    assert.equal(await text(page, "#l-video"), "Atraso vídeo");

    at("the delay found is saved into the persona, which stays the chosen one under its new id");
    // The sync ran in this session: the offer stays, for the delay now in force.
    await page.waitForFunction(() => document.querySelector("#sync-save").title === "em vigor 400 ms · persona 120 ms", null, { timeout: WAIT_MS });
    assert.ok(await page.locator("#sync-save").isVisible());
    const oldId = await ana.getAttribute("data-id");
    const oldFace = await ana.locator(".avatar").evaluate((e) => e.style.backgroundImage);
    await page.route("**/api/persona_sync", (route) => route.fulfill({ json: { ok: false, error: "o servidor não respondeu" } }), { times: 1 });
    await page.click("#sync-save");
    await waitText(page, "#ctl-msg", "não deu para salvar o atraso na persona: o servidor não respondeu");
    assert.equal(await page.locator("#sel-persona").inputValue(), oldId, "a refused save changes no choice");
    assert.ok(await page.locator("#sync-save").isEnabled(), "and the offer stands");
    // The program's save, played through its own routes: a copy with the new
    // delay, then the original deleted.
    const savedAs = [];
    await page.route("**/api/persona_sync", async (route) => {
      const { id, sync_ms } = route.request().postDataJSON();
      const face = await page.evaluate((k) => localStorage.getItem(k), "velmora.face." + id);
      const made = await (await fetch(`${base}/api/personas`, { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ nome: "Ana apresentadora", face_data: face, sync_ms }) })).json();
      const newId = made.id !== undefined ? made.id : made.persona.id;
      await fetch(`${base}/api/persona_del`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ id }) });
      savedAs.push({ id, sync_ms, newId });
      await route.fulfill({ json: { ok: true, id: newId } });
    }, { times: 1 });
    await page.click("#sync-save");
    await waitText(page, "#ctl-msg", "atraso de 400 ms salvo na persona \"Ana apresentadora\"");
    assert.deepEqual(savedAs.map((x) => [String(x.id), x.sync_ms]), [[oldId, 400]]);
    const newId = String(savedAs[0].newId);
    assert.notEqual(newId, oldId);
    assert.equal(await page.locator("#sel-persona").inputValue(), newId, "the saved persona stays chosen");
    assert.equal(await ana.getAttribute("data-id"), newId);
    assert.match(await ana.innerText(), /atraso 400 ms · escolhida/);
    assert.equal(await ana.locator(".avatar").evaluate((e) => e.style.backgroundImage), oldFace, "the face the page keeps follows the new id");
    assert.ok(await page.locator("#sync-save").isHidden(), "nothing left to save");

    at("stop shows the message and the credits");
    const stopped = page.waitForResponse((r) => r.url().endsWith("/api/stop"));
    await page.click("#btn-stop");
    const left = (await (await stopped).json()).credits;
    assert.ok(typeof left === "number" && left > 250 && left < 300, `credits left after the stop: ${left}`);
    const shown = Number.isInteger(left) ? String(left) : left.toFixed(2);
    await page.locator("#s-state.idle").waitFor();
    await waitText(page, "#s-msg", "sessão encerrada · GPU liberada");
    await waitText(page, "#s-note", `restam ${shown} créditos`);
    await waitText(page, "#f-credits", shown);
    await waitText(page, "#acct-credits", shown);
    assert.equal(await text(page, "#f-timer"), "--:--:--");
    // The program zeroes the stages of a stopped session: the last ones stay,
    // dimmed, under the figures' own "última sessão".
    await page.locator("#stages.greyed").waitFor();
    assert.equal(await page.locator("#figures").getAttribute("data-caption"), "última sessão");
    assert.equal(await stageRows(), "vídeo 480 ms voz 760 ms");
    await shot(page, "07-encerrada");

    at("the page survives a restart of the program");
    await stopProcess(velmora);
    await waitText(page, "#conn-text", "sem conexão");
    await page.locator("#s-state.off").waitFor();
    await shot(page, "08-sem-conexao");
    const failed = page.waitForFunction(() => document.querySelector("#start-msg").textContent.length > 0);
    await page.click("#btn-start");
    await failed;
    const resync = page.waitForRequest((r) => r.url().endsWith("/api/sync"));
    const remonitor = page.waitForRequest((r) => r.url().endsWith("/api/monitor"));
    velmora = await startVelmora(env);
    await waitText(page, "#conn-text", "conectado");
    assert.deepEqual((await resync).postDataJSON(), { video: 400, voz: 200 }, "the restarted program gets the delays shown");
    assert.deepEqual((await remonitor).postDataJSON(), { on: true });
    await page.locator("#s-state.idle").waitFor();
    await waitText(page, "#acct-email", "ana@exemplo.com");

    at("with the backend down a held account is not shown the login form");
    await demo.stop();
    await page.reload();
    await page.locator("#offline").waitFor({ state: "visible" });
    assert.ok(await page.locator("#auth").isHidden(), "no login form for an account that is held");
    await waitText(page, "#offline-msg", "/.+/");
    await waitText(page, "#conn-text", "servidor indisponível");
    await shot(page, "09-servidor-indisponivel");
    // Back with fewer credits for new accounts; it keeps the accounts it had.
    demo = await startDemo(demoBin, { data: demoData, port: demoPort, args: [...DEMO_ARGS, "--initial-credits", "4"] });
    children.push(demo.child);
    await page.locator("#app").waitFor({ state: "visible", timeout: WAIT_MS });
    await waitText(page, "#acct-email", "ana@exemplo.com");
    await waitText(page, "#conn-text", "conectado");

    at("logout and login again");
    await page.click("#logout");
    await page.locator("#auth").waitFor({ state: "visible" });
    assert.ok(await page.locator("#acct").isHidden());
    await page.fill("#email", "ana@exemplo.com");
    await page.fill("#senha", "segredo1");
    await page.click("#auth-submit");
    await page.locator("#app").waitFor({ state: "visible" });
    await page.locator("#sel-persona option", { hasText: "Ana apresentadora" }).waitFor({ state: "attached" });

    at("mode api says so when the outside service cannot be reached");
    // The page loads the service's own client, bundled by the build; its
    // connection attempts are refused here, as on a machine without the service.
    assert.equal(await page.evaluate(() => window.VelmoraVideoService && window.VelmoraVideoService.bundled), true,
      "the video service's client is in the page");
    await page.check("input[name=mode][value=api]");
    apiStarted = true;
    await page.click("#btn-start");
    await page.locator("#s-state.live").waitFor({ timeout: WAIT_MS });
    await waitText(page, "#api-msg", "o serviço de vídeo não pôde ser alcançado");
    assert.ok(serviceAttempts.length > 0, "the client tried to reach the service");
    assert.equal(await page.evaluate(() => api.cam), null, "the page's camera is let go when the service fails");
    console.log(`mode api, unreachable service: ${await text(page, "#api-msg")} (tried ${serviceAttempts[0]})`);
    await page.locator("#stages:not(.greyed)").waitFor();
    await expectNoScroll(page, "live in mode api with its message and the breakdown");
    await shot(page, "10-api-inalcancavel");
    await page.click("#btn-stop");
    await page.locator("#s-state.idle").waitFor();

    at("mode api posts frames from the page's camera through a stand-in");
    assert.ok(await page.locator("#live-area").isHidden(), "no live area while idle");
    // The stand-in gives back the camera's own picture as the "transformed" one.
    await page.evaluate(() => { window.VelmoraVideoService = { connect: async ({ token, stream, face }) => { window.standInToken = token; window.standInFace = face; return stream; } }; });
    await page.click("#btn-start");
    await page.locator("#s-state.live").waitFor({ timeout: WAIT_MS });
    await waitText(page, "#api-msg", "enviando o vídeo transformado");
    assert.match(await page.evaluate(() => window.standInToken), /^demo-/, "the backend's token reaches the service");
    assert.match(await page.evaluate(() => window.standInFace), /^data:image\/jpeg;base64,/, "the persona's face goes to the service");
    await page.waitForFunction(() => Number(document.body.dataset.framesPosted) >= 5, null, { timeout: WAIT_MS });
    // The posted pictures reach the program: its preview comes from them.
    await page.waitForFunction(() => Number(document.querySelector("#f-fps").textContent) > 0, null, { timeout: WAIT_MS });
    await page.waitForFunction(() => Number(document.querySelector("#preview").dataset.frames) >= 2 &&
      document.querySelector("#preview").naturalWidth === 320, null, { timeout: WAIT_MS });
    await page.locator("#stages:not(.greyed)").waitFor();
    assert.equal(await stageRows(), "vídeo 520 ms voz 760 ms");
    assert.equal(await text(page, "#stage-gap"), "voz 240 ms depois da imagem");
    await expectNoScroll(page, "live in mode api");
    await shot(page, "11-api-ao-vivo");

    at("a restart of the program during a session says the session ended");
    await stopProcess(velmora);
    await waitText(page, "#conn-text", "sem conexão");
    velmora = await startVelmora(env);
    await page.locator("#s-state.idle").waitFor();
    await waitText(page, "#s-note", "o programa foi reiniciado e a sessão terminou");
    const posted = Number(await page.evaluate(() => document.body.dataset.framesPosted));
    const camOff = await page.evaluate(() => api.cam === null && api.timer === null);
    assert.ok(camOff, "the page's camera is let go when the session is gone");
    assert.ok(posted >= 5);

    at("a new account runs out of credits: the backend ends the session");
    await page.click("#logout");
    await page.locator("#auth").waitFor({ state: "visible" });
    await page.click("#tab-register");
    await page.fill("#email", "breve@exemplo.com");
    await page.fill("#senha", "segredo2");
    await page.click("#auth-submit");
    await page.locator("#app").waitFor({ state: "visible" });
    await waitText(page, "#acct-email", "breve@exemplo.com");
    await waitText(page, "#acct-credits", "/^4$/");
    await page.locator("#pane-personas").waitFor({ state: "visible" });
    await page.click("#tab-sessao");
    await page.locator("#sel-persona option", { hasText: "crie uma persona" }).waitFor({ state: "attached" });
    await page.check("input[name=mode][value=voz]");
    await page.click("#btn-start");
    await page.locator("#s-state.live").waitFor({ timeout: WAIT_MS });
    await waitText(page, "#preview-empty", "só de voz");
    await page.locator("#stages:not(.greyed)").waitFor();
    assert.equal(await stageRows(), "voz 760 ms");
    assert.ok(await page.locator("#stage-gap").isHidden(), "no gap without a picture");
    await expectNoScroll(page, "live in mode voz");
    // The credits last 4 seconds; the program hears of the end at its first
    // heartbeat, 30 seconds after going live.
    await page.locator("#s-state.idle").waitFor({ timeout: 60000 });
    await waitText(page, "#s-note", "créditos acabaram");
    await waitText(page, "#f-credits", "/^0$/");
    await waitText(page, "#acct-credits", "/^0$/");
    await shot(page, "12-creditos-acabaram");

    at("with no credits the start button says why, and is off");
    await waitText(page, "#start-why", "sem créditos: recarregue sua conta para iniciar uma sessão");
    assert.ok(await page.locator("#btn-start").isDisabled(), "no start without credits");
    await shot(page, "13-sem-creditos");

    at("a key the backend refuses leads back to the login");
    // The program's answer for a backend that no longer takes the key.
    await page.route("**/api/me", (route) => route.fulfill({ contentType: "application/json",
      body: JSON.stringify({ ok: false, error: `HTTP 401 em GET ${demo.backend}/me` }) }), { times: 1 });
    await page.reload();
    await waitText(page, "#offline-title", "O servidor não aceitou sua conta");
    assert.ok(await page.locator("#offline-retry").isHidden());
    await page.click("#offline-logout");
    await page.locator("#auth").waitFor({ state: "visible" });

    assert.deepEqual(pageErrors, [], "no script errors in the page");
    assert.deepEqual(outside, [], "nothing is loaded from outside the program");
    at("done");
    console.log("ok: the control panel in headless Chromium");
  } catch (e) {
    // What the page showed when it failed.
    if (failPage) {
      await failPage.screenshot({ path: join(artefacts, "falha.png") }).catch(() => {});
      console.error("page: " + (await failPage.locator("body").innerText().catch(() => "?")).replace(/\s+/g, " "));
    }
    throw e;
  } finally {
    if (browser) await browser.close();
    if (demo) await demo.stop();
    if (devices) devices.stop();
    cleanUp();
    rmSync(home, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`FAILED at "${step}": ${e.stack || e}`);
  process.exitCode = 1;
});
