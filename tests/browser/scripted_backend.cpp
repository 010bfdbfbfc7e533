// The backend, face service and voice service for the control panel's
// browser tests, in a process of their own: an HTTPS backend that keeps
// accounts, personas and sessions in memory, two echoing media services, and
// ALSA devices in the given home (a microphone fed by a paced pipe, a cable
// and a default output that discard what they play).
//
// Usage: scripted_backend HOME
// Prints one JSON line {"backend": URL, "ca": PEM file, "mic": the
// microphone's name, "vcam": the VELMORA_VCAM setting} once it serves, and
// serves until its standard input closes.
//
// Accounts: registering answers without a key and asks for the e-mail's
// confirmation, except for addresses starting with "direto" which get a key
// at once, and addresses with "semcredito" start without credits; logging in
// needs the registered password. Each session answers
// one readiness poll with "provisionando", then "pronto"; a heartbeat costs
// one credit, and the stop answers the credits left.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "support/test_backend.h"
#include "support/test_media_service.h"

namespace velmora::test {
namespace {

constexpr const char* kMicName = "Microfone de teste";
constexpr int kSampleRate = 16000;

struct Account {
  std::string senha;
  std::string key;
  double creditos = 10;
};

struct State {
  std::mutex m;
  std::map<std::string, Account> accounts;  // by e-mail
  std::map<std::string, std::string> email_of_key;
  std::map<std::string, std::vector<Json>> personas;  // by e-mail
  std::map<std::string, int> polls;  // by session id
  int next_id = 1;

  // The account of the request's key, or null.
  Account* account(const ArrivedRequest& r, std::string* email = nullptr) {
    auto key = r.header("x-api-key");
    if (!key) {
      auto auth = r.header("authorization");
      if (auth && auth->rfind("Bearer ", 0) == 0) key = auth->substr(7);
    }
    if (!key) return nullptr;
    auto it = email_of_key.find(*key);
    if (it == email_of_key.end()) return nullptr;
    if (email) *email = it->second;
    return &accounts[it->second];
  }
};

Reply unauthorized() { return Reply::json({{"detail", "chave inválida"}}, 401); }

// The microphone: a pipe that gets a quiet tone in real time, so that the
// capture is paced as by a real device. The virtual camera's file in the
// home is cut back now and then: the program appends to it, so it goes on
// writing at the new end, and a run does not fill the disk.
// Plays a quiet tone into the microphone in real time until asked to stop.
void feed_microphone(std::stop_token stop, int fd, std::filesystem::path camera_file) {
  int ticks = 0;
  std::vector<float> block(kSampleRate / 10);
  double phase = 0;
  std::mutex m;
  std::condition_variable_any paced;
  while (!stop.stop_requested()) {
    for (auto& s : block) {
      s = static_cast<float>(0.05 * std::sin(phase));
      phase += 2 * M_PI * 220 / kSampleRate;
    }
    // A full pipe (nobody recording) drops the block.
    [[maybe_unused]] auto n = ::write(fd, block.data(), block.size() * sizeof(float));
    if (++ticks % 10 == 0) {
      std::error_code ec;
      if (std::filesystem::exists(camera_file, ec)) std::filesystem::resize_file(camera_file, 0, ec);
    }
    std::unique_lock g(m);
    paced.wait_for(g, stop, std::chrono::milliseconds(100), [] { return false; });
  }
}

}  // namespace
}  // namespace velmora::test

int main(int argc, char** argv) {
  using namespace velmora;
  using namespace velmora::test;
  if (argc != 2) {
    std::cerr << "usage: scripted_backend HOME\n";
    return 2;
  }
  const std::filesystem::path home = argv[1];
  const auto mic_pipe = home / "mic.pipe";
  if (::mkfifo(mic_pipe.c_str(), 0600) != 0 && errno != EEXIST) {
    std::cerr << "mkfifo: " << std::strerror(errno) << "\n";
    return 1;
  }
  int mic_fd = ::open(mic_pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (mic_fd < 0) {
    std::cerr << "open mic pipe: " << std::strerror(errno) << "\n";
    return 1;
  }
  {
    auto recorder = "{ type file slave.pcm \"null\" file \"/dev/null\" infile \"" + mic_pipe.string() + "\" format raw }";
    auto player = std::string("{ type file slave.pcm \"null\" file \"/dev/null\" format raw }");
    std::ofstream(home / ".asoundrc") << "pcm.!default { type asym capture.pcm " << recorder << " playback.pcm " << player
                                      << " }\n"
                                      << "pcm.\"" << kMicName << "\" " << recorder << "\n"
                                      << "pcm.\"CABLE Input (teste)\" " << player << "\n";
  }
  std::jthread feeder(feed_microphone, mic_fd, home / "camera.y4m");

  TestMediaService face, voice;
  TestBackend tb;
  State st;

  tb.on("POST", "/auth/register", [&](const ArrivedRequest& r) {
    Json b = r.json();
    std::string email = b.value("email", ""), senha = b.value("senha", "");
    std::lock_guard g(st.m);
    if (email.find('@') == std::string::npos) return Reply::json({{"detail", "e-mail inválido"}}, 422);
    if (senha.size() < 6) return Reply::json({{"detail", "a senha precisa de 6 caracteres ou mais"}}, 422);
    if (st.accounts.count(email)) return Reply::json({{"detail", "este e-mail já tem conta"}}, 409);
    Account a{senha, "chave-" + std::to_string(st.next_id++), email.find("semcredito") != std::string::npos ? 0.0 : 10.0};
    st.accounts[email] = a;
    st.email_of_key[a.key] = email;
    if (email.rfind("direto", 0) == 0) return Reply::json({{"api_key", a.key}, {"email", email}, {"creditos", a.creditos}});
    return Reply::json({{"ok", true}, {"message", "Conta criada. Confirme seu e-mail para entrar."}});
  });
  tb.on("POST", "/auth/login", [&](const ArrivedRequest& r) {
    Json b = r.json();
    std::string email = b.value("email", ""), senha = b.value("senha", "");
    std::lock_guard g(st.m);
    auto it = st.accounts.find(email);
    if (it == st.accounts.end() || it->second.senha != senha)
      return Reply::json({{"detail", "e-mail ou senha incorretos"}}, 401);
    return Reply::json({{"api_key", it->second.key}, {"email", email}, {"creditos", it->second.creditos}});
  });
  tb.on("GET", "/me", [&](const ArrivedRequest& r) {
    std::lock_guard g(st.m);
    std::string email;
    auto* a = st.account(r, &email);
    if (!a) return unauthorized();
    return Reply::json({{"email", email}, {"creditos", a->creditos}, {"rates", {{"gpu", 1}, {"api", 1}, {"voz", 0.5}}}});
  });
  tb.on("GET", "/personas", [&](const ArrivedRequest& r) {
    std::lock_guard g(st.m);
    std::string email;
    if (!st.account(r, &email)) return unauthorized();
    Json list = Json::array();
    for (const auto& p : st.personas[email]) {
      Json brief = p;
      brief.erase("voice_data");
      list.push_back(brief);
    }
    return Reply::json(list);
  });
  tb.on("POST", "/personas", [&](const ArrivedRequest& r) {
    std::lock_guard g(st.m);
    std::string email;
    if (!st.account(r, &email)) return unauthorized();
    Json p = r.json();
    if (!p.is_object() || p.value("nome", "").empty()) return Reply::json({{"detail", "a persona precisa de um nome"}}, 422);
    std::string id = "p" + std::to_string(st.next_id++);
    p["id"] = id;
    st.personas[email].push_back(p);
    return Reply::json({{"ok", true}, {"id", id}});
  });
  // Persona paths carry the id: one reply maker reads it from the path.
  auto persona_route = [&](const ArrivedRequest& r) {
    std::lock_guard g(st.m);
    std::string email;
    if (!st.account(r, &email)) return unauthorized();
    std::string id = r.path.substr(std::string("/personas/").size());
    auto& list = st.personas[email];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)["id"] != id) continue;
      if (r.method == "DELETE") {
        list.erase(it);
        return Reply::json({{"ok", true}});
      }
      return Reply::json(*it);
    }
    return Reply::json({{"detail", "persona não encontrada"}}, 404);
  };
  tb.on("POST", "/session/start", [&](const ArrivedRequest& r) {
    std::lock_guard g(st.m);
    auto* a = st.account(r);
    if (!a) return unauthorized();
    if (a->creditos <= 0) return Reply::json({{"detail", "sem creditos"}}, 402);
    std::string sid = "s" + std::to_string(st.next_id++);
    st.polls[sid] = 0;
    return Reply::json({{"session_id", sid}});
  });
  auto session_route = [&](const ArrivedRequest& r) {
    std::lock_guard g(st.m);
    auto* a = st.account(r);
    if (!a) return unauthorized();
    std::string rest = r.path.substr(std::string("/session/").size());
    auto slash = rest.find('/');
    std::string sid = rest.substr(0, slash), what = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (!st.polls.count(sid)) return Reply::json({{"detail", "sessão desconhecida"}}, 404);
    if (what.empty()) {
      if (st.polls[sid]++ == 0) return Reply::json({{"status", "provisionando"}});
      return Reply::json({{"status", "pronto"}, {"rosto_url", face.base_url()}, {"voz_url", voice.base_url()},
                          {"creditos", a->creditos}});
    }
    if (what == "heartbeat") {
      a->creditos -= 1;
      return Reply::json({{"ok", true}, {"creditos", a->creditos}});
    }
    a->creditos -= 0.5;  // the part of a minute since the last heartbeat
    st.polls.erase(sid);
    return Reply::json({{"ok", true}, {"creditos_restantes", a->creditos}});
  };
  tb.on("POST", "/session/fal_token", [&](const ArrivedRequest& r) {
    std::lock_guard g(st.m);
    if (!st.account(r)) return unauthorized();
    return Reply::json({{"token", "ficha-de-teste"}});
  });
  // The test backend matches whole paths: the ids of this run are few, so
  // each is routed when it is made. Ids come from one counter, so the
  // routes are set up ahead for a generous range.
  for (int i = 1; i < 400; ++i) {
    auto n = std::to_string(i);
    tb.on("GET", "/personas/p" + n, persona_route);
    tb.on("DELETE", "/personas/p" + n, persona_route);
    tb.on("GET", "/session/s" + n, session_route);
    tb.on("POST", "/session/s" + n + "/heartbeat", session_route);
    tb.on("POST", "/session/s" + n + "/stop", session_route);
  }

  std::cout << dump_ascii(Json{{"backend", tb.base_url()}, {"ca", TestCa::shared().ca_file().string()},
                               {"mic", kMicName}, {"vcam", "y4m:" + (home / "camera.y4m").string()}})
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::cout.flush();
  feeder.request_stop();
  feeder.join();
  // The servers need no orderly end; only the authority's folder would be
  // left behind.
  std::error_code ec;
  std::filesystem::remove_all(TestCa::shared().ca_file().parent_path(), ec);
  std::_Exit(0);
}
