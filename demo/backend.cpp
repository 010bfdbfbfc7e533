/*
 * Serves the demo's HTTP API and its media streams from a session store. handle() turns exceptions
 * from route() into a 500; route() sends /api paths to api(), which wants an access key for
 * everything but login and registration, and posted reference media to media_upload(). A client
 * starts a session, asks for it until its provisioning time has passed, then posts media and opens
 * streams under the addresses it gets. Uploads and face streams meet in one Media per session,
 * guarded by its own mutex, while m_ guards the map of them and the origin. Each stream asks the
 * store at every message whether its session is still open.
 */
#include "demo/backend.h"

#include <atomic>

#include <algorithm>
#include <cmath>
#include <span>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "demo/face_transform.h"
#include "demo/voice_transform.h"
#include "engine/jpeg.h"
#include "engine/posted_frame.h"

namespace velmora::demo {
namespace {

// password_matches() derives with this same count and the store is given no count beside the hash,
// so changing it makes the passwords already stored stop matching.
constexpr int kPbkdf2Iterations = 200'000;
constexpr std::size_t kHashBytes = 32;
// A persona as posted: a face picture and a voice sample of some seconds fit
// many times over.
constexpr std::size_t kMaxPersonaBytes = 8u << 20;
constexpr std::int64_t kMaxPersonas = 20;

HttpReply detail(const std::string& text, unsigned status) { return HttpReply::json(Json{{"detail", text}}, status); }

// Empty segments are dropped, so "/media//x/" gives "media" and "x". The last segment takes j to
// the path's end, and i then passes it, which ends the loop.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Credits as the account shows them: whole hundredths.
Json credits_json(double c) { return std::floor(c * 100 + 0.5) / 100; }

// Changes a session's video messages with the face last posted for it. It holds a share of the
// Media, so the picture's memory outlives the map entry that a stop erases.
class FaceStream : public serving::StreamHandler {
 public:
  FaceStream(std::unique_ptr<FaceTransform> t, std::shared_ptr<Backend::Media> media, std::function<bool()> open)
      : t_(std::move(t)), media_(std::move(media)), open_(std::move(open)) {}
  // Two kinds of empty result differ here: nullopt ends the stream, while empty Bytes is an answer
  // and keeps it going.
  std::optional<Bytes> on_message(const Bytes& message) override {
    if (!open_()) return std::nullopt;  // the session ended: so does its stream
    cv::Mat fresh;
    {
      // The lock covers only the version check and the copy. Giving the picture to the transform
      // happens after it, so an upload does not wait for that work.
      std::lock_guard g(media_->m);
      // The version tells a new picture without comparing pixels. Two uploads between two messages
      // move it from 1 to 3, and only the latest picture is taken.
      if (media_->face_version != version_) {
        version_ = media_->face_version;
        fresh = media_->face.clone();
        changed_ = true;
      }
    }
    if (changed_) {
      t_->set_reference(fresh);
      changed_ = false;
    }
    auto out = t_->transform(message);
    return out ? *out : Bytes{};  // a message that is no picture gets an empty answer
  }

 private:
  std::unique_ptr<FaceTransform> t_;
  std::shared_ptr<Backend::Media> media_;
  std::function<bool()> open_;
  int version_ = 0;
  bool changed_ = false;
};

// Shifts the pitch by an amount fixed when the stream opens. Unlike the face stream it reads no
// Media, so a posted voice sample does not change its output.
class VoiceStream : public serving::StreamHandler {
 public:
  VoiceStream(double semitones, std::function<bool()> open) : t_(semitones), open_(std::move(open)) {}
  std::optional<Bytes> on_message(const Bytes& message) override {
    if (!open_()) return std::nullopt;
    return t_.transform(message);
  }

 private:
  VoiceTransform t_;
  std::function<bool()> open_;
};

}  // namespace

// Each byte becomes two lower-case digits, high half first: 0x3f gives "3f", and 16 bytes give 32
// characters. It throws when the random source fails, so no caller goes on with a predictable key
// or id.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Gives 64 lower-case digits. No salt goes in, so the same access key always gives the same text
// and the store can find an account by it.
std::string sha256_hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

namespace {
// Atomic because passwords may be hashed on several threads at once.
std::atomic<long> g_password_hashes{0};
}  // namespace

long password_hashes_computed() { return g_password_hashes.load(); }

// The result is kHashBytes raw bytes, not text, and may hold zero bytes, so it must be kept with
// its length. The count goes up before the derivation and so includes one that fails.
std::string hash_password(const std::string& password, const std::string& salt) {
  ++g_password_hashes;
  std::string out(kHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kPbkdf2Iterations, EVP_sha256(), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

bool password_matches(const std::string& password, const std::string& salt, const std::string& hash) {
  std::string candidate = hash_password(password, salt);
  // The sizes are compared first because CRYPTO_memcmp reads hash.size() bytes from both sides.
  // Its time does not depend on where the first difference lies.
  return candidate.size() == hash.size() && CRYPTO_memcmp(candidate.data(), hash.data(), hash.size()) == 0;
}

// Walks the parts from delimiter to delimiter and returns the content of the first whose headers
// hold the wanted name. A body that is not multipart, names no boundary or breaks off before the
// part's end gives nullopt.
std::optional<std::string> multipart_file(const std::string& content_type, const std::string& body,
                                          const std::string& name) {
  auto b = content_type.find("boundary=");
  if (content_type.rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return std::nullopt;
  std::string boundary = content_type.substr(b + 9);
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  // The boundary may come in quotes, which are not part of the delimiter in the body.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    std::size_t head = pos + delim.size();
    if (body.compare(head, 2, "--") == 0) break;  // the closing delimiter
    head += 2;                                    // CRLF
    std::size_t head_end = body.find("\r\n\r\n", head);
    if (head_end == std::string::npos) break;
    // The CRLF before a delimiter belongs to the delimiter, so it is searched for together with it
    // and stays out of the content. The search starts right after the blank line, so an empty file
    // is found with length 0.
    std::size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    std::string headers = body.substr(head, head_end - head);
    if (headers.find("name=\"" + name + "\"") != std::string::npos)
      return body.substr(head_end + 4, next - (head_end + 4));
    // Skips that CRLF, so pos stands on the dashes again, as at the loop's start.
    pos = next + 2;
  }
  return std::nullopt;
}

// Books the attempt as a failure before the password is checked, so attempts running side by side
// count against each other; succeeded() takes it back. A refused attempt is not booked and so does
// not lengthen the wait.
bool LoginThrottle::admit(const std::string& email, double now_s) {
  std::lock_guard g(m_);
  auto expired = [now_s](double t) { return t <= now_s - kWindowS; };
  // Addresses tried once would otherwise stay in the map for good. The next sweep waits until the
  // map has doubled, and for at least 1024 entries: 400 left gives 1024, 3000 left gives 6000.
  // This keeps the cost per call low on average.
  if (failures_.size() >= sweep_at_) {
    std::erase_if(failures_, [&](auto& entry) { return std::all_of(entry.second.begin(), entry.second.end(), expired); });
    sweep_at_ = std::max<std::size_t>(1024, 2 * failures_.size());
  }
  auto& times = failures_[email];
  std::erase_if(times, expired);
  if (times.size() >= kMaxFailures) return false;
  times.push_back(now_s);
  return true;
}

void LoginThrottle::succeeded(const std::string& email) {
  std::lock_guard g(m_);
  // Forgets the earlier failures too, not just the one admit() booked for this attempt.
  failures_.erase(email);
}

Backend::Backend(Config config, std::unique_ptr<Store> store, std::filesystem::path face_cascade)
    : config_(std::move(config)),
      store_(std::move(store)),
      face_cascade_(std::move(face_cascade)),
      dummy_salt_(random_hex(16)),
      dummy_hash_(kHashBytes, '\0') {}

void Backend::set_origin(std::string origin) {
  std::lock_guard g(m_);
  origin_ = std::move(origin);
}

void Backend::meter() { store_->meter(now_s(), config_.credits_per_s, config_.heartbeat_timeout_s); }

// The prefix must match exactly, capital and space included, and a header with nothing after it
// counts as no key. The key is hashed before the lookup, as the store knows it only in that form.
std::optional<Account> Backend::caller(const HttpRequest& req) {
  auto h = req.header("authorization");
  const std::string prefix = "Bearer ";
  if (!h || h->rfind(prefix, 0) != 0 || h->size() == prefix.size()) return std::nullopt;
  return store_->account_by_key_hash(sha256_hex(h->substr(prefix.size())));
}

// Makes the slot at first use, so an upload and a stream share one whichever comes first. The
// shared pointer lets a holder keep using it after the map has dropped it.
std::shared_ptr<Backend::Media> Backend::media(const std::string& sid) {
  std::lock_guard g(m_);
  auto& slot = media_[sid];
  if (!slot) slot = std::make_shared<Media>();
  return slot;
}

// A session still in provisioning counts as not open, so uploads and streams are refused until
// ready_s.
bool Backend::session_open(const std::string& sid) {
  try {
    auto s = store_->session(sid);
    return s && !s->ended && s->ready_s <= now_s();
  } catch (const std::exception&) {
    return false;  // a broken database ends the streams too
  }
}

HttpReply Backend::handle(const HttpRequest& req) {
  // The store's and the random source's failures end here, as a 500.
  try {
    return route(req);
  } catch (const std::exception& e) {
    return detail(std::string("falha interna: ") + e.what(), 500);
  }
}

HttpReply Backend::route(const HttpRequest& req) {
  auto parts = split_path(req.path);
  if (!parts.empty() && parts[0] == "api") {
    // Drops "/api" and keeps the slash after it: "/api/me" becomes "/me".
    std::string rest = req.path.substr(4);
    return api(req, rest);
  }
  if (parts.size() == 4 && parts[0] == "media" && parts[3] == "reference" && req.method == "POST" &&
      (parts[2] == "face" || parts[2] == "voice"))
    return media_upload(req, parts[1], parts[2]);
  return detail("não encontrado", 404);
}

HttpReply Backend::auth(const HttpRequest& req, bool login) {
  auto body = parse_json(req.body);
  // The object check must come first, since looking up a name in another kind of JSON value
  // throws. A missing field reads as null and fails is_string().
  if (!body || !body->is_object() || !(*body)["email"].is_string() || !(*body)["senha"].is_string())
    return detail("informe e-mail e senha", 422);
  std::string email = (*body)["email"].get<std::string>(), senha = (*body)["senha"].get<std::string>();
  if (email.find('@') == std::string::npos || senha.empty()) return detail("informe e-mail e senha", 422);
  // A fresh key at each login and registration; only its hash is kept.
  std::string key = "vk_" + random_hex(24);
  Account account;
  if (login) {
    // Asked before any hashing, so a refused attempt costs no key derivation.
    if (!throttle_.admit(email, now_s()))
      return detail("muitas tentativas erradas com este e-mail; espere um minuto e tente de novo", 429);
    auto found = store_->login_of(email);
    // An unknown e-mail goes through the same derivation, with its result thrown away by the
    // comma, so that neither the time taken nor the reply tells whether the account exists.
    bool matches = found ? password_matches(senha, found->salt, found->hash)
                         : (password_matches(senha, dummy_salt_, dummy_hash_), false);
    if (!matches) return detail("e-mail ou senha incorretos", 401);
    throttle_.succeeded(email);
    store_->set_key_hash(found->account.id, sha256_hex(key));
    account = found->account;
  } else {
    std::string salt(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
      return detail("falha interna", 500);
    auto added = store_->add_account(email, salt, hash_password(senha, salt), sha256_hex(key), config_.initial_credits);
    if (!added) return detail("e-mail já cadastrado", 409);
    account = *added;
  }
  return HttpReply::json(Json{{"api_key", key}, {"email", account.email}, {"creditos", credits_json(account.creditos)}});
}

HttpReply Backend::api(const HttpRequest& req, const std::string& path) {
  if (req.method == "POST" && path == "/auth/login") return auth(req, true);
  if (req.method == "POST" && path == "/auth/register") return auth(req, false);

  auto who = caller(req);
  if (!who) return detail("chave de acesso inválida", 401);
  meter();
  // Read again because metering may have changed the balance; the checks and replies below would
  // otherwise use the one from before it.
  who = store_->account(who->id);
  auto parts = split_path(path);
  const std::string& m = req.method;

  if (m == "GET" && path == "/me") {
    Json rates = Json::object();
    for (const char* mode : {"gpu", "voz", "api"}) rates[mode] = config_.credits_per_s;
    return HttpReply::json(Json{{"email", who->email},
                                {"creditos", credits_json(who->creditos)},
                                {"rates", rates},
                                {"decart_ok", false}});
  }

  if (parts.size() >= 1 && parts[0] == "session") {
    if (m == "POST" && path == "/session/start") {
      if (who->creditos <= 0) return detail("sem créditos", 402);
      auto body = parse_json(req.body);
      std::string mode = "gpu";
      // A missing or unreadable body, or a mode not known here, is no error: the session runs as
      // "gpu".
      if (body && body->is_object() && (*body)["mode"].is_string()) {
        std::string asked = (*body)["mode"].get<std::string>();
        if (asked == "voz" || asked == "api") mode = asked;
      }
      double now = now_s();
      // The last three times all start at the end of provisioning. With now at 1000 and 5 seconds
      // of provisioning, the row holds 1000 and then 1005 three times.
      SessionRow row{random_hex(16), who->id, mode, now, now + config_.provisioning_s, now + config_.provisioning_s,
                     now + config_.provisioning_s, false};
      if (!store_->add_session(row))
        return detail("já há uma sessão ativa nesta conta: encerre-a antes de iniciar outra", 409);
      return HttpReply::json(Json{{"session_id", row.id}, {"status", "provisionando"}});
    }
    if (m == "POST" && path == "/session/fal_token")
      // The demo has no outside video service; the token only keeps the route's shape.
      return HttpReply::json(Json{{"token", "demo-" + random_hex(16)}, {"expires_in", 600}});
    if (parts.size() < 2) return detail("não encontrado", 404);
    auto s = store_->session(parts[1]);
    // Another account's session gets the same answer as one that does not exist, so ids cannot be
    // probed.
    if (!s || s->account_id != who->id) return detail("sessão não encontrada", 404);
    Json creditos = credits_json(who->creditos);
    if (m == "GET" && parts.size() == 2) {
      if (s->ended) return detail("sessão encerrada", 410);
      if (now_s() < s->ready_s)
        return HttpReply::json(Json{{"session_id", s->id}, {"status", "provisionando"}, {"mode", s->mode}});
      std::string origin;
      {
        // origin_ is copied under the lock, as set_origin() may change it from another thread.
        std::lock_guard g(m_);
        origin = origin_;
      }
      // The client adds "/reference" or "/stream" to these addresses, giving the four-part paths
      // that route() and stream_for() expect.
      std::string base = origin + "/media/" + s->id;
      return HttpReply::json(Json{{"session_id", s->id},
                                  {"status", "pronto"},
                                  {"mode", s->mode},
                                  {"rosto_url", base + "/face"},
                                  {"voz_url", base + "/voice"},
                                  {"creditos", creditos}});
    }
    if (m == "POST" && parts.size() == 3 && parts[2] == "heartbeat") {
      // An ended session is told so in a normal reply, and its heartbeat no longer reaches the
      // store.
      if (s->ended) return HttpReply::json(Json{{"ok", true}, {"ended", true}, {"creditos", creditos}});
      store_->heartbeat(s->id, now_s());
      return HttpReply::json(Json{{"ok", true}, {"creditos", creditos}});
    }
    if (m == "POST" && parts.size() == 3 && parts[2] == "stop") {
      // The session ends in the store before its media goes: an upload arriving in between is then
      // refused by session_open() and cannot make the slot anew. Open streams end at their next
      // message.
      store_->end_session(s->id);
      {
        std::lock_guard g(m_);
        media_.erase(s->id);
      }
      return HttpReply::json(Json{{"ok", true}, {"creditos_restantes", creditos}});
    }
    return detail("não encontrado", 404);
  }

  if (parts.size() >= 1 && parts[0] == "personas") {
    if (parts.size() == 1 && m == "GET") return HttpReply::json(store_->personas(who->id));
    if (parts.size() == 1 && m == "POST") {
      // Checked before parsing, so an oversized body costs no JSON work. The shift by 20 turns the
      // limit into the 8 MB of the message.
      if (req.body.size() > kMaxPersonaBytes)
        return detail("a persona passa de " + std::to_string(kMaxPersonaBytes >> 20) +
                          " MB: use uma foto ou uma amostra de voz menor", 413);
      auto body = parse_json(req.body);
      if (!body || !body->is_object()) return detail("a persona deve ser um objeto JSON", 422);
      auto id = store_->add_persona(who->id, *body, kMaxPersonas);
      if (!id)
        return detail("a conta já tem " + std::to_string(kMaxPersonas) + " personas: apague uma para criar outra", 409);
      // The store gives the id as text and the reply carries it as a number: "12" goes out as 12.
      return HttpReply::json(Json{{"ok", true}, {"id", std::stoll(*id)}});
    }
    if (parts.size() == 2 && m == "GET") {
      auto p = store_->persona(who->id, parts[1]);
      if (!p) return detail("persona não encontrada", 404);
      return HttpReply::json(*p);
    }
    if (parts.size() == 2 && m == "DELETE") {
      if (!store_->delete_persona(who->id, parts[1])) return detail("persona não encontrada", 404);
      return HttpReply::json(Json{{"ok", true}});
    }
  }
  return detail("não encontrado", 404);
}

HttpReply Backend::media_upload(const HttpRequest& req, const std::string& sid, const std::string& service) {
  if (!session_open(sid)) return detail("sessão não encontrada", 404);
  auto file = multipart_file(req.header("content-type").value_or(""), req.body, "file");
  if (!file) return detail("envie o arquivo na parte \"file\"", 422);
  auto slot = media(sid);
  if (service == "face") {
    std::span<const std::uint8_t> jpg(reinterpret_cast<const std::uint8_t*>(file->data()), file->size());
    // The header's size first: a few bytes can claim a picture of gigabytes.
    auto size = jpeg_size(jpg);
    if (!size) return detail("a imagem não pôde ser lida: envie um JPEG", 422);
    if (size->width > kMaxPostedSide || size->height > kMaxPostedSide)
      return detail("a imagem passa de " + std::to_string(kMaxPostedSide) + " pixels de lado", 413);
    // Decoded before the lock is taken, so a running face stream does not wait for it.
    cv::Mat picture = decode_jpeg(jpg);
    if (picture.empty()) return detail("a imagem não pôde ser lida", 422);
    std::lock_guard g(slot->m);
    // Picture and version change under one lock, so a stream never sees the new number with the
    // old picture.
    slot->face = picture;
    ++slot->face_version;
  } else {
    std::lock_guard g(slot->m);
    // Only the fact that a sample came is noted; its bytes are not kept.
    slot->voice = true;
  }
  return HttpReply::json(Json{{"ok", true}});
}

std::unique_ptr<serving::StreamHandler> Backend::open_stream(const HttpRequest& req) {
  try {
    return stream_for(req);
  } catch (const std::exception&) {
    return nullptr;  // refused, like a stream of no session
  }
}

std::unique_ptr<serving::StreamHandler> Backend::stream_for(const HttpRequest& req) {
  auto parts = split_path(req.path);
  if (parts.size() != 4 || parts[0] != "media" || parts[3] != "stream") return nullptr;
  std::string sid = parts[1];
  if (!session_open(sid)) return nullptr;
  // Holds its own copy of the id, since the stream outlives the request, but only a pointer to
  // this Backend, which must therefore outlive its streams.
  auto still_open = [this, sid] { return session_open(sid); };
  if (parts[2] == "face") {
    auto t = FaceTransform::make(face_cascade_);
    if (!t) return nullptr;
    // The same slot the uploads use, so a face posted before or after the stream opens reaches it.
    return std::make_unique<FaceStream>(std::move(*t), media(sid), still_open);
  }
  if (parts[2] == "voice") return std::make_unique<VoiceStream>(config_.pitch_semitones, still_open);
  return nullptr;
}

}  // namespace velmora::demo
