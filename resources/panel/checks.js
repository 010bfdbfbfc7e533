"use strict";
// The device check's card: what this computer lacks for a session, each
// with the command that fixes it, and what the start button learns from it.

async function loadChecks() {
  $("check-again").disabled = true;
  $("check-summary").textContent = "verificando…";
  const v = checkView(await get("/api/checagem", 30000));
  $("check-again").disabled = false;
  ui.blockers = v.blockers;
  $("check-card").classList.toggle("ok", v.ok);
  $("check-summary").textContent = v.summary;
  $("check-list").replaceChildren(...v.failing.map((c) => {
    const li = document.createElement("li");
    li.dataset.id = c.id;
    const what = document.createElement("div");
    const b = document.createElement("b"); b.textContent = "✗ " + c.item;
    what.append(b, ": " + c.detail);
    li.append(what);
    if (c.fix) {
      const fix = document.createElement("div");
      fix.className = "fix";
      const code = document.createElement("code"); code.textContent = c.fix;
      const copy = document.createElement("button");
      copy.type = "button"; copy.textContent = "copiar";
      copy.onclick = async () => {
        try { await navigator.clipboard.writeText(c.fix); copy.textContent = "copiado"; }
        catch { getSelection().selectAllChildren(code); copy.textContent = "selecionado: Ctrl+C"; }
      };
      fix.append(code, copy);
      li.append(fix);
    }
    return li;
  }));
  showStartBlock();
}
$("check-again").onclick = loadChecks;
