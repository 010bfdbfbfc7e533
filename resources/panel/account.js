"use strict";
// The account: login and registration, logout, and the screen for an account
// that the backend does not answer for.

function setAuthMode(m) {
  ui.authMode = m;
  $("tab-login").classList.toggle("on", m === "login");
  $("tab-register").classList.toggle("on", m !== "login");
  $("auth-submit").textContent = m === "login" ? "Entrar" : "Criar conta";
  $("senha").autocomplete = m === "login" ? "current-password" : "new-password";
  say($("auth-msg"), "");
}
$("tab-login").onclick = () => setAuthMode("login");
$("tab-register").onclick = () => setAuthMode("register");
$("auth-form").onsubmit = async (ev) => {
  ev.preventDefault();
  const btn = $("auth-submit");
  btn.disabled = true;
  say($("auth-msg"), ui.authMode === "login" ? "entrando…" : "criando sua conta…", "info");
  const r = await post("/api/auth", { mode: ui.authMode, email: $("email").value.trim(), senha: $("senha").value });
  btn.disabled = false;
  if (r && r.ok) {
    ui.accountEpoch++;
    $("senha").value = "";
    say($("auth-msg"), "");
    showAccount(r.email, r.credits);
    enterApp();
  } else {
    const err = r && r.error !== undefined && r.error !== null ? String(r.error) : "não deu certo";
    // A registration that needs a confirmation is good news, not a failure.
    const kind = /confirm/i.test(err) ? "ok" : "err";
    say($("auth-msg"), err, kind);
    if (kind === "ok" && ui.authMode !== "login") setTimeout(() => { setAuthMode("login"); say($("auth-msg"), err, "ok"); }, 0);
  }
};
async function logout(btn) {
  btn.disabled = true;
  ui.stopAsked = true;
  const r = await post("/api/logout");
  btn.disabled = false;
  if (r && r.ok) { ui.accountEpoch++; ui.loggedIn = false; showAuth(); }
  else say(ui.loggedIn === true ? $("s-note") : $("offline-msg"), "não deu para sair: " + (r && r.error || "?"), "err");
}
$("logout").onclick = () => logout($("logout"));
$("offline-logout").onclick = () => logout($("offline-logout"));
$("offline-retry").onclick = () => checkLogin();
function showAccount(email, credits) {
  $("acct").classList.remove("hidden");
  $("acct-email").textContent = email || "";
  $("acct-credits").textContent = fmtCredits(credits);
}
function showAuth() {
  ui.loggedIn = false;
  setBackendDown(false);
  stopApiVideo();
  $("offline").classList.add("hidden");
  $("app").classList.add("hidden");
  $("acct").classList.add("hidden");
  $("auth").classList.remove("hidden");
  $("email").focus();
}
async function enterApp() {
  ui.loggedIn = true;
  $("offline").classList.add("hidden");
  $("auth").classList.add("hidden");
  $("app").classList.remove("hidden");
  loadDevices();
  loadChecks();
  // A new account starts where its first step is: making a persona.
  if (await loadPersonas() && !ui.personas.length) {
    tab("personas");
    say($("p-msg"), "Comece criando sua persona: um nome, uma foto do rosto e, se quiser, uma amostra de voz.", "info");
  }
}
// A key is held but the backend does not answer for it (down, or the key
// refused): the account screen would mislead, so the page says so and asks
// again until it answers. Inside the app, for a backend that is down, only
// the header says so.
function showOffline(why) {
  say($("offline-msg"), why, "err");
  const refused = keyRefused(why);
  $("offline-title").textContent = refused ? "O servidor não aceitou sua conta" : "Servidor indisponível";
  $("offline-text").textContent = refused ? "A chave guardada neste computador não vale mais. Saia e entre de novo com seu e-mail e senha."
    : "Sua conta continua guardada neste computador, mas o servidor da Velmora não respondeu. Tentando de novo a cada poucos segundos…";
  $("offline-retry").classList.toggle("hidden", refused);
  $("offline-logout").textContent = refused ? "Entrar de novo" : "Sair da conta";
  $("offline-logout").className = refused ? "primary" : "";
  // Inside the app a running session keeps its screen (and its stop button).
  const running = ui.status && ui.status.state !== "idle";
  if (ui.loggedIn === true && (!refused || running)) return;
  ui.loggedIn = null;
  stopApiVideo();
  $("auth").classList.add("hidden");
  $("app").classList.add("hidden");
  $("acct").classList.add("hidden");
  $("offline").classList.remove("hidden");
}
// The program words an error status as "HTTP 401 em GET …".
const keyRefused = (why) => /^HTTP 40[13] /.test(why);
function setBackendDown(down) {
  ui.backendDown = down;
  clearTimeout(ui.meRetry);
  if (down) ui.meRetry = setTimeout(checkLogin, 3000);
  setOnline(ui.online);
}
// On the first contact, and again after the program comes back, find out
// whether the program holds an account.
async function checkLogin() {
  if (ui.checking) return;
  ui.checking = true;
  const epoch = ui.accountEpoch;
  try {
    const me = await get("/api/me", 20000);
    if (epoch !== ui.accountEpoch) return;  // the user logged in or out meanwhile: that stands
    if (me && me.ok) {
      setBackendDown(false);
      showAccount(me.email, me.credits);
      if (ui.loggedIn !== true) enterApp(); else { loadDevices(); loadPersonas(); }
    } else if (me && me.transport) {
      // The program itself is away: the status poll notices its return.
    } else if (me && me.error) {
      showOffline(String(me.error));
      // A refused key stays refused: asking again would not help.
      setBackendDown(!keyRefused(String(me.error)));
    } else if (ui.loggedIn !== false) showAuth();
  } finally { ui.checking = false; }
}

