// The outside video service for mode "api", through its official client: the
// page's camera goes in, the transformed picture comes back as a MediaStream.
// Bundled into painel.html at build time; the page sees only
// window.VelmoraVideoService.
import { createDecartClient, models } from "@decartai/sdk";

const CONNECT_TIMEOUT_MS = 20000;
let session = null;

function apiKeyOf(token) {
  // The program passes the backend's token on as it came: a client key, or
  // an object that carries one.
  if (typeof token === "string") return token;
  if (token && typeof token.apiKey === "string") return token.apiKey;
  throw new Error("ficha do serviço de vídeo em formato desconhecido");
}

window.VelmoraVideoService = {
  bundled: true,
  // stream: the page's camera; face: the persona's face picture (a data URI), if any.
  async connect({ token, stream, face }) {
    const client = createDecartClient({ apiKey: apiKeyOf(token) });
    const model = models.realtime("lucy-2.5");
    let timer;
    let given_up = false;
    const remote = new Promise((resolve, reject) => {
      timer = setTimeout(() => {
        given_up = true;
        reject(new Error("sem resposta do serviço de vídeo"));
      }, CONNECT_TIMEOUT_MS);
      client.realtime
        .connect(stream, {
          model,
          onRemoteStream: resolve,
          initialState: face
            ? { image: face, prompt: { text: "the person's face replaced by the reference face", enhance: false } }
            : undefined,
        })
        .then((s) => {
          // A connection that comes after the page gave up is closed at once.
          if (given_up) {
            try { s.disconnect(); } catch {}
            return;
          }
          session = s;
        }, reject);
    });
    try {
      return await remote;
    } finally {
      clearTimeout(timer);
    }
  },
  disconnect() {
    if (session) {
      try { session.disconnect(); } catch {}
      session = null;
    }
  },
};
