#pragma once
// The demo backend's answers: accounts, personas and metered sessions over
// REST under "/api", and the face and voice services of each session under
// "/media/{sid}/face" and "/media/{sid}/voice".

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "demo/config.h"
#include "demo/store.h"
#include "serving/tls_server.h"

namespace velmora::demo {

using serving::HttpReply;
using serving::HttpRequest;

// Failed logins per e-mail address over the last minute: a password cannot be
// guessed faster than a few tries a minute, whether the address has an account
// or not.
class LoginThrottle {
 public:
  static constexpr std::size_t kMaxFailures = 5;
  static constexpr double kWindowS = 60;

  // Counts a try of `email` at `now_s` as failed until it succeeds; false,
  // counting nothing, when the failures of the last minute used up the limit.
  bool admit(const std::string& email, double now_s);
  // The try succeeded: the address starts afresh.
  void succeeded(const std::string& email);

 private:
  std::mutex m_;
  std::map<std::string, std::vector<double>> failures_;  // times within the window
  std::size_t sweep_at_ = 1024;                          // addresses kept before old ones are swept
};

class Backend {
 public:
  Backend(Config config, std::unique_ptr<Store> store, std::filesystem::path face_cascade);

  // The address the media services' URLs start with, known once listening.
  void set_origin(std::string origin);
  serving::HttpReply handle(const HttpRequest& req);
  std::unique_ptr<serving::StreamHandler> open_stream(const HttpRequest& req);
  // Charges the ready sessions and ends the ones out of credits or heartbeats.
  void meter();

  // The media a session has been given.
  struct Media {
    std::mutex m;
    cv::Mat face;       // the uploaded face picture, or empty
    int face_version = 0;
    bool voice = false;  // a voice sample was uploaded
  };

 private:
  HttpReply route(const HttpRequest& req);
  std::unique_ptr<serving::StreamHandler> stream_for(const HttpRequest& req);
  HttpReply api(const HttpRequest& req, const std::string& path);
  HttpReply media_upload(const HttpRequest& req, const std::string& sid, const std::string& service);
  HttpReply auth(const HttpRequest& req, bool login);
  std::optional<Account> caller(const HttpRequest& req);
  std::shared_ptr<Media> media(const std::string& sid);
  bool session_open(const std::string& sid);

  double now_s() const { return config_.clock_s(); }

  Config config_;
  std::unique_ptr<Store> store_;
  std::filesystem::path face_cascade_;
  LoginThrottle throttle_;
  // What an address with no account is checked against, so that it takes as
  // long as a wrong password.
  std::string dummy_salt_, dummy_hash_;
  std::mutex m_;  // guards origin_ and media_
  std::string origin_;
  std::map<std::string, std::shared_ptr<Media>> media_;
};

// The password's salted hash from PBKDF2-HMAC-SHA256, and its check in
// constant time.
std::string hash_password(const std::string& password, const std::string& salt);
bool password_matches(const std::string& password, const std::string& salt, const std::string& hash);
// How many password hashes this process has computed: a wrong password costs
// one, whether its address is known or not, so both take as long.
long password_hashes_computed();
// A fresh random text of `bytes` bytes from the system's CSPRNG, in hex.
std::string random_hex(std::size_t bytes);
std::string sha256_hex(const std::string& text);

// The bytes of the part named `name` of a multipart form; nothing when the
// body is no such form.
std::optional<std::string> multipart_file(const std::string& content_type, const std::string& body,
                                          const std::string& name);

}  // namespace velmora::demo
