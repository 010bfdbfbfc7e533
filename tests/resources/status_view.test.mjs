// The control panel's reading of "/api/status": what the session card shows
// for each state and kind of message, given what the page remembers.

import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const { statusView, fmtCredits, clampDelay, startBlock, checkView } = createRequire(import.meta.url)("../../resources/panel/status_view.js");

const status = (over) => ({ state: "idle", msg: "", fps: 0, lat_v: 0, lat_a: 0, credits: 300, timer: "", mode: "gpu",
  msg_tipo: "", espera_s: 0, ...over });
const seen = (over) => ({ lastState: "idle", offline: false, stopAsked: false, personaName: "", ...over });
const pick = (v, keys) => Object.fromEntries(keys.map((k) => [k, v[k]]));

const CREDITS_OUT = "créditos acabaram — sessão encerrada pelo servidor. Recarregue para continuar.";
const cases = [
  { name: "idle after start-up", s: {},
    want: { badge: "parado", msg: "pronto para começar", tone: "", progress: null, running: false, idle: true, note: null, fresh: false } },
  { name: "reserving the GPU", s: { state: "provisioning", msg: "reservando sua GPU...", msg_tipo: "progresso" },
    want: { badge: "preparando", msg: "reservando sua GPU...", tone: "", progress: 0.03, running: true, provisioning: true, stopLabel: "Cancelar", fresh: true } },
  { name: "preparing the GPU, 75 s in", s: { state: "provisioning", msg: "preparando sua GPU... 1m15s (1ª vez ~10 min)", msg_tipo: "progresso", espera_s: 75 },
    seen: { lastState: "provisioning" }, want: { progress: 0.03 + (75 / 600) * 0.92, fresh: false, tone: "" } },
  { name: "the bar follows the seconds waited, not the message's text", s: { state: "provisioning", msg: "preparando sua GPU... 0m00s (1ª vez ~10 min)", msg_tipo: "progresso", espera_s: 300 },
    seen: { lastState: "provisioning" }, want: { progress: 0.03 + 0.5 * 0.92 } },
  { name: "a wait past the first time's ten minutes never fills the bar", s: { state: "provisioning", msg: "preparando sua GPU... 20m00s (1ª vez ~10 min)", msg_tipo: "progresso", espera_s: 1200 },
    seen: { lastState: "provisioning" }, want: { progress: 0.95 } },
  { name: "live", s: { state: "live", timer: "00:01:02", fps: 30, lat_v: 41, lat_a: 120 }, seen: { lastState: "provisioning" },
    want: { badge: "ao vivo", msg: "sua sessão está no ar", tone: "", progress: null, live: true, running: true, stopLabel: "Parar sessão",
      figures: { fps: "30", lat_v: "41", lat_a: "120", credits: "300", timer: "00:01:02" }, note: null } },
  { name: "a start that failed", s: { msg: "falhou: sem creditos — recarregue", msg_tipo: "erro" }, seen: { lastState: "provisioning" },
    want: { msg: "falhou: sem creditos — recarregue", tone: "bad", running: false, note: null, endedByBackend: false } },
  { name: "a worker that stopped while live", s: { state: "live", msg: "vídeo interrompido: conexão perdida", msg_tipo: "erro" }, seen: { lastState: "live" },
    want: { msg: "vídeo interrompido: conexão perdida", tone: "bad", live: true, note: null } },
  { name: "credits out: the backend ends the session", s: { state: "live", msg: "créditos acabaram — sessão encerrada", msg_tipo: "sem_creditos", credits: 0 },
    seen: { lastState: "live" }, want: { tone: "bad", endedByBackend: true, note: { text: CREDITS_OUT, kind: "err" } } },
  { name: "credits out, even with a stop asked for here", s: { state: "live", msg: "créditos acabaram — sessão encerrada", msg_tipo: "sem_creditos" },
    seen: { lastState: "live", stopAsked: true }, want: { endedByBackend: true, note: { text: CREDITS_OUT, kind: "err" } } },
  { name: "ended by the backend with credits left", s: { msg: "sessão encerrada · GPU liberada", msg_tipo: "encerrada", credits: 12 },
    seen: { lastState: "live" }, want: { tone: "", endedByBackend: true, note: { text: "o servidor encerrou a sessão", kind: "err" } } },
  { name: "ended by the backend with no credits left", s: { msg: "sessão encerrada · GPU liberada", msg_tipo: "encerrada", credits: 0 },
    seen: { lastState: "live" }, want: { endedByBackend: true, note: { text: CREDITS_OUT, kind: "err" } } },
  { name: "stopped here", s: { msg: "sessão encerrada · GPU liberada", msg_tipo: "encerrada", credits: 250 },
    seen: { lastState: "live", stopAsked: true }, want: { msg: "sessão encerrada · GPU liberada", tone: "", endedByBackend: false, note: null } },
  { name: "cancelled while provisioning", s: { msg: "sessão encerrada · GPU liberada", msg_tipo: "encerrada" },
    seen: { lastState: "provisioning" }, want: { endedByBackend: false, note: null } },
  { name: "the program restarted under a running session", s: {}, seen: { lastState: "live", offline: true },
    want: { note: { text: "o programa foi reiniciado e a sessão terminou", kind: "err" }, endedByBackend: false } },
  { name: "the program restarted while idle", s: {}, seen: { lastState: "idle", offline: true }, want: { note: null } },
  { name: "a stream being reopened", s: { state: "live", msg: "reconectando vídeo (tentativa 3)…", msg_tipo: "reconectando", fps: 0 },
    seen: { lastState: "live" }, want: { badge: "reconectando", badgeClass: "reconnecting", trouble: true, tone: "warn", live: true,
      figures: { fps: "0", lat_v: "0", lat_a: "0", credits: "300", timer: "--:--:--" } } },
  { name: "a stalled stream", s: { state: "live", msg: "vídeo parado: o serviço não responde há 5 s · reconectando (tentativa 1)…", msg_tipo: "parado" },
    seen: { lastState: "live" }, want: { badge: "parado", badgeClass: "reconnecting", tone: "warn" } },
  { name: "no contact with the backend", s: { state: "live", msg: "sem contato com o servidor há 40 s", msg_tipo: "sem_contato" },
    seen: { lastState: "live" }, want: { badge: "sem contato", badgeClass: "nocontact", trouble: true, tone: "warn" } },
  { name: "a healthy live session has the live look", s: { state: "live", fps: 30 }, seen: { lastState: "live" },
    want: { badge: "ao vivo", badgeClass: "live", trouble: false, figuresCaption: "ao vivo", lastSession: false } },
  { name: "a stop the backend did not confirm", s: { msg: "sessão encerrada aqui; o servidor não confirmou — a GPU será liberada por ele", msg_tipo: "encerrada_aqui", credits: 197.07 },
    seen: { lastState: "live", stopAsked: true },
    want: { unconfirmed: true, tone: "warn", note: { text: "o servidor não confirmou o fim da sessão: o saldo mostrado é o último conhecido", kind: "info" } } },
  { name: "the backend out of reach ended the session here", s: { msg: "sem contato com o servidor: sessão encerrada aqui", msg_tipo: "encerrada_aqui" },
    seen: { lastState: "live" }, want: { unconfirmed: true, endedByBackend: false } },
  { name: "after a stop the figures are the last session's", s: { msg: "sessão encerrada · GPU liberada", msg_tipo: "encerrada", fps: 31, lat_v: 11 },
    seen: { lastState: "live", stopAsked: true }, want: { lastSession: true, figuresCaption: "última sessão" } },
  { name: "the first answer, for a session already running", s: { state: "live" }, seen: { lastState: null }, want: { fresh: false, note: null } },
];

test("the session card for each state and kind of message", async (t) => {
  for (const c of cases) {
    await t.test(c.name, () => {
      const v = statusView(status(c.s), seen(c.seen));
      assert.deepEqual(pick(v, Object.keys(c.want)), c.want);
    });
  }
});

test("no answer from the program", () => {
  assert.deepEqual(statusView(null, seen()), { state: "off", badge: "sem conexão", msg: "o programa não responde; tentando de novo…" });
});

test("the figures and the credits as shown", () => {
  const cases = [
    [300, "300", "300"], [12.5, "12.50", "12.50"], [0, "0", "0"], [null, "—", null],
  ];
  for (const [credits, figure, account] of cases) {
    const v = statusView(status({ credits }), seen());
    assert.equal(v.figures.credits, figure, `credits ${credits}`);
    assert.equal(v.accountCredits, account, `account credits ${credits}`);
  }
  assert.equal(statusView(status({ timer: "" }), seen()).figures.timer, "--:--:--");
  assert.equal(fmtCredits(undefined), "—");
  assert.equal(fmtCredits("7"), "7");
});

test("the line that stands for the setup while a session runs", () => {
  const cases = [
    [{ state: "live", mode: "gpu" }, "Ana", "modo GPU · persona Ana", "a prévia aparece aqui durante a sessão"],
    [{ state: "provisioning", mode: "api" }, "", "modo API", "a prévia aparece aqui durante a sessão"],
    [{ state: "live", mode: "voz" }, "Ana", "modo só voz · persona Ana", "sessão só de voz: sem vídeo"],
    [{ state: "idle", mode: "gpu" }, "Ana", "", "a prévia aparece aqui durante a sessão"],
  ];
  for (const [s, personaName, summary, previewNote] of cases)
    assert.deepEqual(pick(statusView(status(s), seen({ personaName })), ["summary", "previewNote"]), { summary, previewNote }, JSON.stringify(s));
});

test("the delays in effect, as the sliders show them", () => {
  const delays = (over) => statusView(status(over), seen()).delays;
  assert.deepEqual(delays({ atraso_video: 250, atraso_voz: 0 }), { video: 250, voz: 0 }, "a persona's own delay shows");
  assert.deepEqual(delays({ atraso_video: 4000, atraso_voz: 30.6 }), { video: 4000, voz: 31 });
  assert.deepEqual(delays({}), { video: null, voz: null }, "a program that does not say leaves the sliders alone");
  assert.deepEqual(delays({ atraso_video: "250", atraso_voz: null }), { video: null, voz: null });
});

test("a delay typed or restored stays within the sliders' reach", () => {
  for (const [typed, want] of [["99999", 1000], ["1000", 1000], ["250", 250], ["-5", 0], ["abc", 0], ["12.6", 13], [undefined, 0]])
    assert.equal(clampDelay(typed), want, `typed ${typed}`);
});

test("why a start cannot work, said before it is tried", () => {
  const blockers = { gpu: "a câmera virtual: o módulo v4l2loopback não está carregado", api: "", voz: "" };
  const cases = [
    { s: { credits: 0 }, mode: "voz", want: "sem créditos: recarregue sua conta para iniciar uma sessão" },
    { s: { credits: -0.5 }, mode: "gpu", want: "sem créditos: recarregue sua conta para iniciar uma sessão" },
    { s: { credits: 12 }, mode: "gpu", want: "o modo GPU não funciona neste computador: a câmera virtual: o módulo v4l2loopback não está carregado" },
    { s: { credits: 12 }, mode: "voz", want: "" },
    { s: { credits: null }, mode: "api", want: "", why: "credits not known yet" },
    { s: { credits: 12 }, mode: "gpu", blockers: {}, want: "", why: "before the device check answers" },
  ];
  for (const c of cases) assert.equal(startBlock(status(c.s), c.mode, c.blockers || blockers), c.want, c.why || JSON.stringify(c));
});

test("the device check's card shows what is missing, with its fix", () => {
  const answer = {
    verificacoes: [
      { id: "janela", item: "navegador para a janela", ok: true, detalhe: "/usr/bin/chromium", correcao: "" },
      { id: "camera_virtual", item: "câmera virtual", ok: false, detalhe: "o módulo v4l2loopback não está carregado", correcao: "sudo modprobe v4l2loopback" },
      { id: "cabo", item: "cabo de áudio virtual", ok: false, detalhe: "nenhuma saída", correcao: "" },
    ],
    bloqueios: { gpu: "câmera virtual: o módulo v4l2loopback não está carregado" },
  };
  assert.deepEqual(checkView(answer), {
    summary: "1 de 3 itens prontos; falta:", ok: false, blockers: answer.bloqueios,
    failing: [
      { id: "camera_virtual", item: "câmera virtual", detail: "o módulo v4l2loopback não está carregado", fix: "sudo modprobe v4l2loopback" },
      { id: "cabo", item: "cabo de áudio virtual", detail: "nenhuma saída", fix: "" },
    ],
  });
  assert.deepEqual(checkView({ verificacoes: [answer.verificacoes[0]], bloqueios: {} }),
    { summary: "tudo pronto (1 item)", ok: true, blockers: {}, failing: [] });
  assert.equal(checkView({ ok: false, error: "sem conexão com o programa" }).summary, "não consegui verificar este computador: sem conexão com o programa");
  assert.deepEqual(checkView(null).blockers, {}, "no answer blocks no mode");
});
