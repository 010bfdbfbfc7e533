// The device check's backend line against a real HTTPS server with a test
// CA, and the answer the control panel gets.

#include "shell/checagem.h"

#include <gtest/gtest.h>

#include "support/test_backend.h"
#include "support/test_ca.h"

namespace velmora {
namespace {

// One call against three situations: a certificate from a known CA, the same certificate without
// that CA, and no server at all. The suggested fix has to name the setting that matches the cause.
TEST(Checagem, TheBackendAnswersWithACertificateThatIsTrusted) {
  test::TestBackend tb;
  backend::Transport trusted;
  trusted.ca_file = test::TestCa::shared().ca_file();
  auto ok = check_backend(tb.base_url(), trusted);
  EXPECT_TRUE(ok.ok) << ok.detail;
  EXPECT_TRUE(ok.modes.empty());

  // A default Transport names no CA file.
  auto untrusted = check_backend(tb.base_url(), backend::Transport{});
  EXPECT_FALSE(untrusted.ok) << "the test CA is not in the system's store";
  EXPECT_NE(untrusted.fix.find("VELMORA_CA_FILE="), std::string::npos) << untrusted.detail << " / " << untrusted.fix;
  // A backend that fails blocks all three modes, while the success above blocks none.
  EXPECT_EQ(untrusted.modes, (std::vector<std::string>{"gpu", "api", "voz"}));

  // The CA is right here, so the failure can only be the connection, and the fix points to the
  // backend's address.
  auto unreachable = check_backend(test::unreachable_base_url(), trusted);
  EXPECT_FALSE(unreachable.ok);
  EXPECT_NE(unreachable.fix.find("VELMORA_BACKEND"), std::string::npos) << unreachable.fix;
}

TEST(Checagem, EachModeIsBlockedByItsFirstMissingNeed) {
  std::vector<platform::DeviceCheck> lines = {
      {"janela", "navegador", true, "/usr/bin/chromium", "", {}},
      {"camera_virtual", "câmera virtual", false, "o módulo não está carregado", "sudo modprobe v4l2loopback", {"gpu", "api"}},
      {"cameras", "câmeras", false, "nenhuma câmera", "conecte uma webcam", {"gpu"}},
      {"cabo", "cabo", false, "nenhuma saída", "scripts/cable-setup", {}},
  };
  auto j = checagem_json(lines);
  // "gpu" is named by two failing lines, and the camera_virtual line comes first, so its text wins
  // over "nenhuma câmera". The failing "cabo" line names no mode and blocks nothing, and "voz",
  // which no line names, has no entry.
  EXPECT_EQ(j["bloqueios"], (Json{{"gpu", "câmera virtual: o módulo não está carregado"},
                                  {"api", "câmera virtual: o módulo não está carregado"}}));
  // Lines that passed are listed too.
  ASSERT_EQ(j["verificacoes"].size(), 4u);
  EXPECT_EQ(j["verificacoes"][1], (Json{{"id", "camera_virtual"}, {"item", "câmera virtual"}, {"ok", false},
                                        {"detalhe", "o módulo não está carregado"}, {"correcao", "sudo modprobe v4l2loopback"}}));

  EXPECT_EQ(checagem_text(lines),
            "✓ navegador: /usr/bin/chromium\n"
            "✗ câmera virtual: o módulo não está carregado\n    para corrigir: sudo modprobe v4l2loopback\n"
            "✗ câmeras: nenhuma câmera\n    para corrigir: conecte uma webcam\n"
            "✗ cabo: nenhuma saída\n    para corrigir: scripts/cable-setup\n");
}

}  // namespace
}  // namespace velmora
