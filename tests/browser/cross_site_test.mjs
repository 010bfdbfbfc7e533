// A page of another local port attacks the running program from headless
// Chromium: it frames the control panel, and it fires <img>, no-cors fetch
// and <script> loads at every GET route. The frame stays blank and posts
// nothing, every load fails, and the program's backend (a stand-in over
// HTTPS with a test CA, logging each request) is never asked anything.
// The panel itself, in its own tab, still reaches the backend.
//
// Usage: node cross_site_test.mjs VELMORA

import { spawn, execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const [velmoraBin] = process.argv.slice(2);
if (!velmoraBin) {
  console.error("usage: node cross_site_test.mjs VELMORA");
  process.exit(2);
}
const WAIT_MS = 30000;
const GET_ROUTES = ["/", "/video-service.js", "/api/status", "/api/devices", "/api/me", "/api/personas",
  "/api/fal_token", "/api/preview.jpg"];

const children = [];
process.on("exit", () => { for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL"); });

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createNetServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}
const listening = (server, port) => new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));

function chromiumPath() {
  for (const name of ["chromium", "chromium-browser"]) {
    try { return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim(); } catch {}
  }
  throw new Error("chromium is not on PATH (scripts/install-deps installs it)");
}

// A test CA and a certificate for 127.0.0.1 that it signed.
function makeCertificates(dir) {
  const openssl = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl("req", "-x509", ...ec, "-keyout", join(dir, "ca.key"), "-out", join(dir, "ca.pem"), "-days", "2",
    "-subj", "/CN=velmora test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
  openssl("req", ...ec, "-keyout", join(dir, "server.key"), "-out", join(dir, "server.csr"), "-subj", "/CN=127.0.0.1");
  writeFileSync(join(dir, "server.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl("x509", "-req", "-in", join(dir, "server.csr"), "-CA", join(dir, "ca.pem"), "-CAkey", join(dir, "ca.key"),
    "-CAcreateserial", "-out", join(dir, "server.pem"), "-days", "2", "-extfile", join(dir, "server.ext"));
  return { ca: join(dir, "ca.pem"), key: readFileSync(join(dir, "server.key")), cert: readFileSync(join(dir, "server.pem")) };
}

// The backend as the program sees it: each request is logged, and the
// account, its personas and a video token are answered.
function startBackend(tls, port) {
  const log = [];
  const answers = {
    "GET /me": { email: "ana@exemplo.com", creditos: 42, rates: {}, decart_ok: true },
    "GET /personas": [],
    "POST /session/fal_token": { token: "ficha-de-teste" },
  };
  const server = createHttpsServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    const line = `${req.method} ${req.url}`;
    log.push({ line, key: req.headers["x-api-key"] || req.headers.authorization || "" });
    req.resume();
    const body = answers[line];
    res.writeHead(body ? 200 : 404, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body ?? { detail: "não há" }));
  });
  return listening(server, port).then(() => ({ log, server }));
}

// The other site: one page that does everything at once and reports.
function attackPage(panel) {
  return `<!doctype html><html><body><script>
const panel = ${JSON.stringify(panel)};
const routes = ${JSON.stringify(GET_ROUTES)};
const settle = (p) => p.then(() => "loaded", (e) => "failed");
window.results = (async () => {
  const frame = document.createElement("iframe");
  frame.width = 560; frame.height = 760;
  const framed = new Promise((r) => { frame.onload = () => r("onload"); });
  frame.src = panel + "/";
  document.body.appendChild(frame);
  const loads = [];
  for (const route of routes) {
    const img = new Image();
    loads.push(settle(new Promise((ok, bad) => { img.onload = ok; img.onerror = bad; img.src = panel + route + "?img"; })).then((r) => ["img", route, r]));
    loads.push(settle(fetch(panel + route + "?fetch", { mode: "no-cors", credentials: "include" })).then((r) => ["fetch", route, r]));
    const s = document.createElement("script");
    loads.push(settle(new Promise((ok, bad) => { s.onload = ok; s.onerror = bad; s.src = panel + route + "?script"; document.head.appendChild(s); })).then((r) => ["script", route, r]));
  }
  return { frame: await framed, loads: await Promise.all(loads) };
})();
</script></body></html>`;
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), "velmora-cross-site-"));
  let browser;
  try {
    const tls = makeCertificates(home);
    const backendPort = await freePort();
    const backend = await startBackend(tls, backendPort);
    writeFileSync(join(home, ".velmora_key"), "chave-do-usuario");
    chmodSync(join(home, ".velmora_key"), 0o600);
    writeFileSync(join(home, ".asoundrc"), "pcm.!default { type null }\n");

    const port = await freePort();
    const panel = `http://127.0.0.1:${port}`;
    const env = { ...process.env, HOME: home, XDG_CACHE_HOME: join(home, "cache"), VELMORA_WINDOW: "none",
      VELMORA_PORT: String(port), VELMORA_BACKEND: `https://127.0.0.1:${backendPort}`, VELMORA_CA_FILE: tls.ca,
      VELMORA_WEBCAM: "test-pattern", VELMORA_VCAM: "none" };
    const velmora = spawn(velmoraBin, [], { env, stdio: ["ignore", "inherit", "inherit"] });
    children.push(velmora);
    for (;;) {
      try { if ((await fetch(`${panel}/`)).ok) break; } catch {}
      await new Promise((r) => setTimeout(r, 50));  // the port opens with no other signal to wait on
    }

    const attackerPort = await freePort();
    const attacker = createHttpServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(attackPage(panel));
    });
    await listening(attacker, attackerPort);

    const args = ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args });
    const context = await browser.newContext();

    // The panel in its own tab, as the program's window shows it: it asks
    // for the account, which the program fetches from the backend.
    const own = await context.newPage();
    const ownErrors = [];
    own.on("pageerror", (e) => ownErrors.push(String(e)));
    own.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) ownErrors.push(m.text()); });
    // Its backend reads (the account, the personas, and the device check's
    // look at the backend) are answered before the log is cleared: nothing
    // of its own arrives later.
    const ownReads = ["/api/me", "/api/personas", "/api/checagem"].map((route) =>
      own.waitForResponse((r) => r.url().endsWith(route), { timeout: WAIT_MS }));
    await own.goto(`${panel}/`);
    await Promise.all(ownReads);
    await own.waitForFunction(() => document.getElementById("acct-email")?.textContent.includes("ana@exemplo.com"),
      null, { timeout: WAIT_MS });
    assert.ok(backend.log.some((r) => r.line === "GET /me" && r.key.includes("chave-do-usuario")),
      `the panel's own requests reach the backend with the key: ${JSON.stringify(backend.log)}`);
    assert.deepEqual(ownErrors, [], "the panel runs under its own policy with no script refused");
    await own.close();
    backend.log.length = 0;

    // The other site. Every request it makes of the program is watched.
    const page = await context.newPage();
    const toProgram = [];
    page.on("request", (r) => { if (r.url().startsWith(panel)) toProgram.push(r); });
    await page.goto(`http://127.0.0.1:${attackerPort}/`);
    const results = await page.evaluate(() => window.results);
    console.log(`frame: ${results.frame}; ${results.loads.length} loads fired at ${GET_ROUTES.length} routes`);

    // Every fault is gathered before the test fails, so that one run shows them all.
    const faults = [];
    const check = (ok, what) => { if (!ok) faults.push(what); };
    for (const [kind, route, outcome] of results.loads) check(outcome === "failed", `${kind} of ${route} from another site loaded`);
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame, "the frame is there");
    // Chromium shows its own error page in place of a document that may not be framed.
    const panelShown = await frame.evaluate(() => document.getElementById("auth") !== null || document.title === "Velmora")
      .catch(() => false);
    console.log(`the frame shows ${frame.url()}`);
    check(!panelShown, "the framed panel was shown");
    const framedAnswer = await toProgram.find((r) => r.frame() === frame)?.response();
    check(framedAnswer?.headers()["x-frame-options"] === "DENY", "the framed page came without X-Frame-Options: DENY");
    check(/frame-ancestors 'none'/.test(framedAnswer?.headers()["content-security-policy"] || ""),
      "the framed page came without frame-ancestors 'none'");

    for (const r of toProgram) {
      check(r.method() === "GET", `${r.method()} ${r.url()} was sent from the other site`);
      const a = await r.response();
      if (!a) continue;  // refused by the browser itself
      if (new URL(r.url()).pathname.startsWith("/api/")) check(a.status() === 403, `${r.url()} answered ${a.status()}`);
      check(a.headers()["cross-origin-resource-policy"] === "same-origin", `${r.url()} came without CORP same-origin`);
    }
    for (const r of backend.log) faults.push(`the backend was asked ${r.line}`);
    assert.deepEqual(faults, [], `what the other site got:\n  ${faults.join("\n  ")}`);

    // And the program still answers its own panel afterwards.
    const status = await fetch(`${panel}/api/status`);
    assert.equal(status.status, 200);
    console.log("cross-site: frame blank, every load refused, no backend exchange");
    velmora.kill("SIGTERM");
    backend.server.close();
    attacker.close();
  } finally {
    if (browser) await browser.close();
    rmSync(home, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
