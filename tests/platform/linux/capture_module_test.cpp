/*
 * Checks the loading of the capture module: the copy beside the test program loads and stays the
 * same one on later calls, and each unusable path is refused with an error that gives its own
 * reason.
 */
#include "platform/linux/capture_module_linux.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch_dir.h"

namespace velmora::platform {
namespace {

TEST(CaptureModule, TheOneBesideTheProgramLoadsAndIsKept) {
  ASSERT_EQ(capture_module_path().parent_path(), std::filesystem::path(TESTS_DIR));
  auto first = capture_module();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->abi_version, VELMORA_CAPTURE_ABI_VERSION);
  auto again = capture_module();
  ASSERT_TRUE(again);
  // Both sides are pointers, so this asks for the very same module, not for a second load with
  // equal contents.
  EXPECT_EQ(*again, *first);
}

TEST(CaptureModule, WhatIsNoUsableModuleIsRefusedClearly) {
  test::ScratchDir dir;
  std::ofstream(dir / "text.so") << "not a shared object\n";
  const std::filesystem::path odd(TESTS_DIR);
  struct Case {
    std::filesystem::path file;
    std::string says;
  };
  // A directory exists yet must be reported as not found, like a missing file; only the first case
  // also pins the path in the message.
  for (const auto& c : {Case{dir / "missing.so", "módulo de captura não encontrado: " + (dir / "missing.so").string()},
                        Case{dir.path(), "módulo de captura não encontrado"},
                        Case{dir / "text.so", "módulo de captura inválido: "},
                        Case{odd / "no-factory-module.so", "sem velmora_capture_module"},
                        Case{odd / "other-version-module.so", "versão diferente"}}) {
    auto loaded = load_capture_module(c.file);
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_NE(loaded.error().find(c.says), std::string::npos) << c.file << ": " << loaded.error();
  }
}

}  // namespace
}  // namespace velmora::platform
