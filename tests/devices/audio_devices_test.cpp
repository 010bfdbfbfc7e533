// Microphones and the cable found by name, on real PortAudio listing ALSA
// devices that a temporary home defines.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/alsa_home.h"
#include "devices/audio_devices.h"
#include "devices/portaudio_session.h"

namespace velmora {
namespace {

using namespace test;

class RealPortAudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { home_ = new PortAudioHome<AlsaHome>(); }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(home_->audio_started()) << home_->audio_error();
    auto list = portaudio_devices();
    ASSERT_TRUE(list) << list.error();
    devices_ = *list;
  }

  // The index PortAudio gave the device of that name.
  std::optional<int> index_of(const char* name) const {
    for (const auto& d : devices_)
      if (d.name == name) return d.index;
    return std::nullopt;
  }
  const AudioDevice& device(const char* name) const {
    for (const auto& d : devices_)
      if (d.name == name) return d;
    throw std::runtime_error(std::string("PortAudio does not list ") + name);
  }

  // The names of `names` that the temporary home defines, in their order: a
  // machine's own ALSA configuration may add devices (a running sound
  // server's "pulse", say) around them.
  static std::vector<std::string> ours(const std::vector<std::string>& names) {
    const std::set<std::string> defined{kInputOnlyCable, kCable, kMic, kMicOtherCase, kSpeaker, "default"};
    std::vector<std::string> out;
    for (const auto& n : names)
      if (defined.count(n)) out.push_back(n);
    return out;
  }

  static inline PortAudioHome<AlsaHome>* home_ = nullptr;
  std::vector<AudioDevice> devices_;
};

TEST_F(RealPortAudio, ReadsNamesAndDirectionsOfEveryDevice) {
  std::vector<std::string> names;
  for (const auto& d : devices_) names.push_back(d.name);
  EXPECT_EQ(ours(names), (std::vector<std::string>{kInputOnlyCable, kCable, kMic, kMicOtherCase, kSpeaker, "default"}));
  for (int i = 0; i < static_cast<int>(devices_.size()); ++i) EXPECT_EQ(devices_[i].index, i);
  EXPECT_TRUE(device(kInputOnlyCable).input_capable());
  EXPECT_FALSE(device(kInputOnlyCable).output_capable());
  EXPECT_TRUE(device(kCable).output_capable());
  EXPECT_FALSE(device(kSpeaker).input_capable());
  EXPECT_TRUE(device(kSpeaker).output_capable());
}

TEST_F(RealPortAudio, NomesMicsListsInputCapableDevicesInOrder) {
  auto mics = nomes_mics();
  ASSERT_TRUE(mics) << mics.error();
  // The speaker cannot record; names that differ in letter case are two microphones.
  EXPECT_EQ(ours(*mics), (std::vector<std::string>{kInputOnlyCable, kCable, kMic, kMicOtherCase, "default"}));
}

TEST_F(RealPortAudio, MicIndexMatchesTheWholeNameExactly) {
  struct Case {
    const char* nome;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {kMic, index_of(kMic)},
      {kMicOtherCase, index_of(kMicOtherCase)},
      {"MICROFONE USB", std::nullopt},  // differs only in letter case
      {"Microfone", std::nullopt},      // a part of a name is not the name
      {"", std::nullopt},
      {kSpeaker, std::nullopt},  // cannot record
      {kInputOnlyCable, index_of(kInputOnlyCable)},
  };
  for (const auto& c : cases) {
    auto found = mic_index(c.nome);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.expected) << '"' << c.nome << '"';
  }
}

TEST_F(RealPortAudio, AcharSaidaFindsTheFirstOutputContainingTheNameInAnyCase) {
  // The input-only device that also contains "cable input" comes first and
  // must be passed over.
  ASSERT_LT(index_of(kInputOnlyCable), index_of(kCable));
  struct Case {
    const char* nome;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"CABLE Input", index_of(kCable)},
      {"cable input", index_of(kCable)},
      {"CABLE INPUT (TEST)", index_of(kCable)},
      {"só saída", index_of(kSpeaker)},
      {"Cabo que não existe", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = achar_saida(c.nome);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.expected) << '"' << c.nome << '"';
  }
}

// On Windows PortAudio lists a microphone once for every host interface, under
// the same name; ALSA gives every device one name, so the real list is given
// twice over, as a second host interface would add it.
TEST_F(RealPortAudio, ANameListedTwiceCountsAtItsFirstOccurrence) {
  std::vector<AudioDevice> twice = devices_;
  for (auto d : devices_) {
    d.index += static_cast<int>(devices_.size());
    twice.push_back(d);
  }
  EXPECT_EQ(nomes_mics(twice), nomes_mics(devices_));
  EXPECT_EQ(mic_index(twice, kMic), index_of(kMic));
  EXPECT_EQ(achar_saida(twice, "CABLE Input"), index_of(kCable));
}

// ALSA complains of every PCM it cannot open and JACK of its missing server;
// none of that may reach the program's stderr, which works as before after.
TEST(PortAudioSessionStart, KeepsTheAudioLibrariesOffStderr) {
  AlsaHome home;
  ScratchDir dir("stderr");
  const auto captured = dir.path() / "stderr.txt";
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  {
    auto session = PortAudioSession::start();
    EXPECT_TRUE(session) << session.error();
    std::fputs("after start\n", stderr);
    std::fflush(stderr);
  }
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::ifstream in(captured);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "after start\n");
}

// Runs in a process, or after the suite above, with PortAudio not started.
TEST(PortAudioNotStarted, EveryLookupFailsAndSaysWhy) {
  auto mics = nomes_mics();
  auto mic = mic_index(kMic);
  auto cable = achar_saida("CABLE Input");
  ASSERT_FALSE(mics);
  ASSERT_FALSE(mic);
  ASSERT_FALSE(cable);
  EXPECT_NE(mics.error().find("PortAudio"), std::string::npos) << mics.error();
  EXPECT_EQ(mic.error(), mics.error());
  EXPECT_EQ(cable.error(), mics.error());
}

}  // namespace
}  // namespace velmora
