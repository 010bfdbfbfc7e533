/*
 * Builds a Config from command-line words taken two at a time, a name and then its value. It
 * starts from the defaults in Config, so an option left out keeps its default and the last of a
 * repeated one wins. The first bad pair ends the parse with a message, and a half-filled Config is
 * not handed back. The usage text and the wall clock that Config falls back on live here too.
 */
#include "demo/config.h"

#include <charconv>
#include <chrono>
#include <cmath>

namespace velmora::demo {
namespace {

// The text must be a number from its first character to its last: "30s" stops at the "s", so p is
// not end and it is refused. from_chars also reads "inf" and "nan", which isfinite turns away.
bool to_number(const std::string& text, double& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end && std::isfinite(out);
}

}  // namespace

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string usage() {
  return "usage: velmora-demo-backend --data DIR [--port N] [--provisioning-s S] [--credits-per-s C]\n"
         "                            [--heartbeat-timeout-s S] [--initial-credits C] [--pitch-semitones N]\n"
         "Serves the backend and its face and voice services on https://127.0.0.1:PORT (8771 by default;\n"
         "0 picks a free port). State and the certificate authority (DIR/ca.pem) live in DIR, which\n"
         "must belong to the user and be closed to writes by group and others (made 0700 when absent).\n"
         "Prints one line when ready: the backend's base URL and the CA file.\n";
}

Result<Config> parse_config(const std::vector<std::string>& args) {
  Config c;
  bool have_data = false;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (i + 1 >= args.size()) return Result<Config>::fail(name + " needs a value");
    const std::string& value = args[i + 1];
    double n = 0;
    // Parsed before the name is looked at, so a folder name simply gives false here, which the
    // "--data" branch ignores.
    bool number = to_number(value, n);
    auto non_negative = [&](double& field) {
      if (!number || n < 0) return false;
      field = n;
      return true;
    };
    bool ok = true;
    if (name == "--data") {
      c.data_dir = value;
      have_data = !value.empty();
      ok = have_data;
    } else if (name == "--port") {
      // The floor test refuses fractions such as 80.5, and the range test comes before the cast,
      // so the value always fits in 16 bits.
      ok = number && n >= 0 && n <= 65535 && n == std::floor(n);
      if (ok) c.port = static_cast<std::uint16_t>(n);
    } else if (name == "--provisioning-s") {
      ok = non_negative(c.provisioning_s);
    } else if (name == "--credits-per-s") {
      ok = non_negative(c.credits_per_s);
    } else if (name == "--heartbeat-timeout-s") {
      ok = non_negative(c.heartbeat_timeout_s);
    } else if (name == "--initial-credits") {
      ok = non_negative(c.initial_credits);
    } else if (name == "--pitch-semitones") {
      ok = number && std::fabs(n) <= 24;
      if (ok) c.pitch_semitones = n;
    } else {
      return Result<Config>::fail("unknown option " + name);
    }
    if (!ok) return Result<Config>::fail("bad value for " + name + ": " + value);
  }
  if (!have_data) return Result<Config>::fail("--data DIR is required");
  return Result<Config>::ok(c);
}

}  // namespace velmora::demo
