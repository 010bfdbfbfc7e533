#pragma once
// A temporary home made the process's HOME while it lives, for an .asoundrc
// that defines a test's audio devices: ALSA reads its configuration when
// PortAudio initialises, and PortAudio's ALSA host lists every PCM defined
// there by its name. No sound card is needed.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devices/portaudio_session.h"
#include "support/environment.h"
#include "support/scratch_dir.h"

namespace velmora::test {

class AudioHome {
 public:
  explicit AudioHome(std::string_view tag) : dir_(tag) {
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = xdg;
    set_environment("HOME", dir_.path().string());
    unset_environment("XDG_CONFIG_HOME");  // ALSA reads $XDG_CONFIG_HOME/alsa/asoundrc as well
  }
  ~AudioHome() {
    if (old_home_) set_environment("HOME", *old_home_);
    else unset_environment("HOME");
    if (old_xdg_) set_environment("XDG_CONFIG_HOME", *old_xdg_);
  }
  AudioHome(const AudioHome&) = delete;
  AudioHome& operator=(const AudioHome&) = delete;

  const ScratchDir& dir() const { return dir_; }
  void write_asoundrc(std::string_view text) const { dir_.write(".asoundrc", text); }

 private:
  ScratchDir dir_;
  std::optional<std::string> old_home_, old_xdg_;
};

// PCM definitions for an .asoundrc: a device that records the raw samples of
// `infile` (a file or a pipe), and one that plays raw samples into `file`.
inline std::string alsa_recorder(const std::filesystem::path& infile) {
  return "{ type file slave.pcm \"null\" file \"/dev/null\" infile \"" + infile.string() + "\" format raw }";
}
inline std::string alsa_player(const std::filesystem::path& file) {
  return "{ type file slave.pcm \"null\" file \"" + file.string() + "\" format raw }";
}

// `Home` made HOME, then PortAudio started on its devices: PortAudio starts
// once per process and reads HOME then. It ends before the home goes, which
// it may still hold files of.
template <class Home>
class PortAudioHome : public Home {
 public:
  PortAudioHome() {
    auto started = PortAudioSession::start();
    if (started) session_ = std::move(*started);
    else error_ = started.error();
  }

  bool audio_started() const { return session_ != nullptr; }
  // Why PortAudio did not start.
  const std::string& audio_error() const { return error_; }

 private:
  std::unique_ptr<PortAudioSession> session_;
  std::string error_;
};

}  // namespace velmora::test
