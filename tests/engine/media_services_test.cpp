// Reference uploads and the token route against real TLS services.

#include "engine/media_services.h"

#include <gtest/gtest.h>

#include "backend/client_api.h"
#include "backend/key_file.h"
#include "engine/account.h"
#include "support/scratch_dir.h"
#include "support/test_backend.h"
#include "support/test_media_service.h"

namespace velmora {
namespace {

TEST(MediaServices, StreamAndUploadAddresses) {
  // Only the scheme at the front becomes wss; the other two https in the third row belong to the
  // host and the path and stay. The suffix is appended as it is, so a base that ends in a slash
  // yields two slashes.
  const std::pair<const char*, const char*> streams[] = {
      {"https://face.example", "wss://face.example/stream"},
      {"https://face.example/gpu/", "wss://face.example/gpu//stream"},
      {"https://https.example/https", "wss://https.example/https/stream"},
      {"wss://already.example", "wss://already.example/stream"},
  };
  for (auto [base, url] : streams) EXPECT_EQ(stream_url(base), url) << base;
  EXPECT_EQ(reference_url("https://voice.example/v1"), "https://voice.example/v1/reference");
}

TEST(MediaServices, TheReferenceGoesAsAMultipartFileWithTheUserAgent) {
  test::TestMediaService service;
  // The zero byte in the middle matters: a body built through a C string would end there, and the
  // search for the whole picture below would fail.
  const std::vector<std::uint8_t> picture = {0xff, 0xd8, 0x00, 0x01, 0xff, 0xd9};
  auto sent = upload_reference(service.base_url(), {"f.jpg", "image/jpeg", picture}, {"User-Agent", "Mozilla/5.0"},
                               test::TestCa::shared().ca_file());
  ASSERT_TRUE(sent) << sent.error();
  // The list of uploads is read with front(), which needs at least one element, so the record must
  // have arrived first.
  ASSERT_TRUE(service.wait_uploads(1));
  auto up = service.uploads().front();
  EXPECT_EQ(up.target, "/reference");
  EXPECT_EQ(up.user_agent, "Mozilla/5.0");
  // The boundary is chosen by the sender, so only the start of the header is compared; rfind from
  // position 0 is a prefix test.
  EXPECT_EQ(up.content_type.rfind("multipart/form-data; boundary=", 0), 0u) << up.content_type;
  EXPECT_NE(up.body.find("Content-Disposition: form-data; name=\"file\"; filename=\"f.jpg\""), std::string::npos);
  EXPECT_NE(up.body.find("Content-Type: image/jpeg"), std::string::npos);
  EXPECT_NE(up.body.find(std::string(picture.begin(), picture.end())), std::string::npos);
}

TEST(MediaServices, AnUploadFailsOnlyOnTheTransport) {
  test::TestMediaService service;
  const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F'};
  EXPECT_FALSE(upload_reference(service.base_url(), {"v.wav", "audio/wav", wav}, {"User-Agent", "Mozilla/5.0"},
                                std::nullopt))
      << "the run's authority is trusted only through the CA file";
  // The CA file is given this time, so the address is the only thing left that can make the upload
  // fail.
  EXPECT_FALSE(upload_reference(test::unreachable_base_url(), {"v.wav", "audio/wav", wav}, {"User-Agent", "Mozilla/5.0"},
                                test::TestCa::shared().ca_file()));
}

TEST(FalToken, PassesTheBackendsTokenOn) {
  test::TestBackend tb;
  test::ScratchDir dir;
  // No key file exists at this path, which leaves the account logged out. The refusal is made
  // locally: the backend has seen no request afterwards.
  Account logged_out(tb.base_url(), dir / "none", test::trusting());
  auto refused = logged_out.fal_token();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["error"].is_string());
  EXPECT_TRUE(tb.requests().empty());

  // The key has to be on disk before the Account that is given its path is built.
  ASSERT_TRUE(backend::write_key_file(dir / "key", "k1"));
  Account account(tb.base_url(), dir / "key", test::trusting());
  tb.on("POST", "/session/fal_token", test::Reply::json({{"token", "t-123"}, {"expira", 60}}));
  // Only the token is passed on; the other member of the backend's answer is left out.
  EXPECT_EQ(account.fal_token(), Json({{"ok", true}, {"token", "t-123"}}));
  // Each call to on for the same route replaces the reply before it. An answer with status 200 but
  // no token counts as a failure, just as the 500 below does.
  tb.on("POST", "/session/fal_token", test::Reply::json({{"nada", 1}}));
  EXPECT_EQ(account.fal_token()["ok"], false);
  tb.on("POST", "/session/fal_token", test::Reply::json({{"detail", "x"}}, 500));
  EXPECT_EQ(account.fal_token()["ok"], false);
}

}  // namespace
}  // namespace velmora
