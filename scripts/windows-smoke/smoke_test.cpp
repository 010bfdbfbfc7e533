// Each library of the Windows build, reached through the calls the client
// makes of it, in one program that runs under Wine.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio/registry.hpp>
#include <portaudio.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "smoke_certs.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// An HTTPS server on a loopback port that answers every request with
// "pronto"; its io_context runs on its own thread until the server goes.
class HttpsServer {
 public:
  HttpsServer() {
    tls_.use_certificate_chain(asio::buffer(std::string_view(smoke::kServerPem)));
    tls_.use_private_key(asio::buffer(std::string_view(smoke::kServerKey)), asio::ssl::context::pem);
    // The first accept is queued before the thread starts, because run() returns at once when it
    // has no work.
    accept();
    thread_ = std::jthread([this] { io_.run(); });
  }
  // stop() makes run() return with the accept still pending; the join then keeps the thread from
  // using members that are being destroyed.
  ~HttpsServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  // One connection, which serves one request and closes. Each handler holds a shared pointer to
  // it, so the buffers and messages live as long as an operation uses them, and the session goes
  // with its last handler.
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket socket, asio::ssl::context& tls) : stream(std::move(socket), tls) {}
    beast::ssl_stream<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response{http::status::ok, 11};

    void start() {
      stream.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
        // A client that rejects the certificate ends here: no read is started and the session is
        // dropped.
        if (!ec) self->read();
      });
    }
    void read() {
      http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->response.body() = "pronto";
        // Sets Content-Length from the body, so it must come after the body is filled in.
        self->response.prepare_payload();
        http::async_write(self->stream, self->response, [self](beast::error_code, std::size_t) {
          self->stream.async_shutdown([self](beast::error_code) {});
        });
      });
    }
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), tls_)->start();
      // Queues the next accept, without which the server would take a single connection; the HTTPS
      // test makes two.
      accept();
    });
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::jthread thread_;
};

// The outcome of one transfer: code is curl's own verdict, while status stays 0 when no HTTP
// response arrived, as after a failed handshake.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

Fetched https_get(const std::string& url, std::string_view ca_pem) {
  Fetched out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  // The field is not const, hence the cast; CURL_BLOB_COPY has curl keep its own copy of the
  // certificate.
  curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out.body);
  // The plus sign turns the lambda into a plain function pointer, which a variadic call cannot do
  // by itself. Returning anything but the number of bytes received would make curl abort the
  // transfer.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* body) {
    static_cast<std::string*>(body)->append(data, n);
    return n;
  });
  out.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

// curl names the backend in use bare and the others in parentheses:
// "(OpenSSL/3.0.20) Schannel".
std::string tls_in_use() {
  std::string_view all = curl_version_info(CURLVERSION_NOW)->ssl_version;
  while (!all.empty()) {
    // Without a space the name runs to the end of the text. For the example above, the first pass
    // finds a parenthesis and drops 17 characters, space included, and the second returns
    // "Schannel". If every name is in parentheses the result is empty.
    const auto end = std::min(all.find(' '), all.size());
    if (all.front() != '(') return std::string(all.substr(0, end));
    all.remove_prefix(std::min(end + 1, all.size()));
  }
  return {};
}

// Holds only in a run where CURL_SSL_BACKEND is not set. The next test expects OpenSSL in use, and
// curl settles on one backend per process, so the two need separate runs.
TEST(DefaultTls, CurlChoosesSchannelWithoutBeingTold) { EXPECT_EQ(tls_in_use(), "Schannel"); }

TEST(Curl, OffersBothTlsBackendsAndZlib) {
  const curl_ssl_backend** available = nullptr;
  // The id matches no backend, so nothing is selected; the call is made for the list it hands
  // back, which ends with a null pointer.
  curl_global_sslset(static_cast<curl_sslbackend>(-1), nullptr, &available);
  std::set<std::string> names;
  for (; available && *available; ++available) names.insert((*available)->name);
  // Comparing whole sets fails on an extra backend as well as on a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"openssl", "schannel"}));
  EXPECT_TRUE(tls_in_use().starts_with("OpenSSL/3")) << "CURL_SSL_BACKEND=openssl chose " << tls_in_use();
  EXPECT_NE(curl_version_info(CURLVERSION_NOW)->libz_version, nullptr);
}

TEST(Curl, FetchesOverHttpsOnlyFromATrustedServer) {
  HttpsServer server;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/estado";

  const Fetched trusted = https_get(url, smoke::kCaPem);
  EXPECT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body, "pronto");

  // Same server and address, another authority: only the certificate check can explain the
  // different outcome.
  const Fetched untrusted = https_get(url, smoke::kOtherCaPem);
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.code);
}

// Both ends run on this one thread, inside run_for(). An ASSERT in a handler leaves only that
// handler, so the final comparison is what catches a chain that stopped early.
TEST(Asio, EchoesOverLoopbackTcp) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket served(io);
  std::array<char, 64> echo_buffer{};
  acceptor.async_accept(served, [&](beast::error_code ec) {
    ASSERT_FALSE(ec) << ec.message();
    served.async_read_some(asio::buffer(echo_buffer), [&](beast::error_code ec, std::size_t n) {
      ASSERT_FALSE(ec) << ec.message();
      asio::async_write(served, asio::buffer(echo_buffer.data(), n), [](beast::error_code, std::size_t) {});
    });
  });

  const std::string sent = "olá, eco";
  // Sized in advance because async_read finishes when the buffer is full: 9 bytes here, as "á"
  // takes two in UTF-8.
  std::string received(sent.size(), '\0');
  tcp::socket client(io);
  client.async_connect(acceptor.local_endpoint(), [&](beast::error_code ec) {
    ASSERT_FALSE(ec) << ec.message();
    client.set_option(tcp::no_delay(true));
    asio::async_write(client, asio::buffer(sent), [&](beast::error_code ec, std::size_t) {
      ASSERT_FALSE(ec) << ec.message();
      asio::async_read(client, asio::buffer(received), [](beast::error_code, std::size_t) {});
    });
  });
  // Returns as soon as no work is left; the 20 seconds only bound a run that hangs.
  io.run_for(20s);
  EXPECT_EQ(received, sent);
}

TEST(BoostUrl, ReadsAMediaServiceAddress) {
  // The result is a view into the text it was parsed from, here a literal that lasts as long as
  // the program.
  const auto url = boost::urls::parse_uri("wss://media.exemplo:8443/sessao/7?quadros=30");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->scheme(), "wss");
  EXPECT_EQ(url->host(), "media.exemplo");
  EXPECT_EQ(url->port_number(), 8443);
  // The path stops before the question mark; the query is a separate part.
  EXPECT_EQ(url->encoded_path(), "/sessao/7");
  // The bracket of the IPv6 address is never closed, so parsing has to fail.
  EXPECT_FALSE(boost::urls::parse_uri("wss://[::1"));
}

TEST(PortAudio, RegistersTheWindowsHostApis) {
  ASSERT_EQ(Pa_Initialize(), paNoError);
  std::set<PaHostApiTypeId> types;
  // The types are copied out before Pa_Terminate(), since the info structures belong to PortAudio.
  for (PaHostApiIndex i = 0; i < Pa_GetHostApiCount(); ++i) types.insert(Pa_GetHostApiInfo(i)->type);
  Pa_Terminate();
  EXPECT_EQ(types, (std::set<PaHostApiTypeId>{paMME, paDirectSound, paWDMKS}));
}

// Blue rises by 4 per column and green by 4 per row. Up to 64 pixels a side the largest value is
// 252; beyond that the cast to a byte would wrap and break the smooth slope.
cv::Mat gradient(int width, int height) {
  cv::Mat picture(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      picture.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 4), static_cast<uchar>(y * 4), 128);
  return picture;
}

TEST(TurboJpeg, EncodesAndDecodesAPicture) {
  const cv::Mat picture = gradient(64, 48);
  tjhandle encoder = tjInitCompress();
  ASSERT_NE(encoder, nullptr);
  // A null buffer has TurboJPEG allocate one, which must go back through tjFree(). The bytes are
  // copied into a vector first, so the tests below do not depend on it.
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // The pitch of 0 means rows with no padding, which holds for a freshly allocated picture.
  ASSERT_EQ(tjCompress2(encoder, picture.data, picture.cols, 0, picture.rows, TJPF_BGR, &jpeg, &jpeg_size,
                        TJSAMP_420, 90, 0),
            0)
      << tjGetErrorStr2(encoder);
  tjDestroy(encoder);
  const std::vector<uchar> encoded(jpeg, jpeg + jpeg_size);
  tjFree(jpeg);

  tjhandle decoder = tjInitDecompress();
  ASSERT_NE(decoder, nullptr);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // The header is read first because the size of the output picture has to be known before
  // decoding into it.
  ASSERT_EQ(tjDecompressHeader3(decoder, encoded.data(), encoded.size(), &width, &height, &subsampling, &colorspace), 0);
  cv::Mat decoded(height, width, CV_8UC3);
  ASSERT_EQ(tjDecompress2(decoder, encoded.data(), encoded.size(), decoded.data, width, 0, height, TJPF_BGR, 0), 0);
  tjDestroy(decoder);

  ASSERT_EQ(decoded.size(), picture.size());
  // NORM_INF is the largest difference in any one channel of any pixel, so a single bad pixel is
  // enough to fail.
  EXPECT_LT(cv::norm(decoded, picture, cv::NORM_INF), 24.0) << "a smooth gradient survives quality 90";
  // imgcodecs reads the same bytes through its own libjpeg.
  EXPECT_EQ(cv::imdecode(encoded, cv::IMREAD_COLOR).size(), picture.size());
}

TEST(OpenCv, ConvertsAndResizes) {
  const cv::Mat red(2, 2, CV_8UC3, cv::Scalar(0, 0, 255));
  cv::Mat grey;
  cv::cvtColor(red, grey, cv::COLOR_BGR2GRAY);
  // 0.299 times 255 is 76.245, rounded to 76.
  EXPECT_EQ(grey.at<uchar>(0, 0), 76) << "0.299 of full red";

  cv::Mat small;
  cv::resize(gradient(64, 48), small, {32, 24}, 0, 0, cv::INTER_AREA);
  EXPECT_EQ(small.size(), cv::Size(32, 24));
  // The first block holds blue 0, 4, 0, 4 and green 0, 0, 4, 4, each with a mean of 2; red is 128
  // throughout.
  EXPECT_EQ(small.at<cv::Vec3b>(0, 0), cv::Vec3b(2, 2, 128)) << "the mean of a 2x2 block";
}

TEST(OpenCv, CapturesThroughDirectShowOnly) {
  EXPECT_TRUE(cv::videoio_registry::isBackendBuiltIn(cv::CAP_DSHOW));
  // Media Foundation does not compile with mingw-w64, and no plugin may stand in.
  EXPECT_EQ(cv::videoio_registry::getCameraBackends(), std::vector<cv::VideoCaptureAPIs>{cv::CAP_DSHOW});
}

TEST(Json, KeepsPortugueseTextAndRejectsBadInput) {
  const auto parsed = nlohmann::json::parse(R"({"nome":"Olá","créditos":3})");
  EXPECT_EQ(parsed.at("nome"), "Olá");
  EXPECT_EQ(parsed.at("créditos"), 3);
  // Writing the value out and reading it again must give an equal one, accented key included.
  EXPECT_EQ(nlohmann::json::parse(parsed.dump()), parsed);
  EXPECT_THROW(
      {
        const auto cut = nlohmann::json::parse(R"({"nome":)");
        (void)cut;
      },
      nlohmann::json::parse_error);
}

TEST(Zlib, RoundTrips) {
  const std::string text(1000, 'a');
  std::vector<Bytef> packed(compressBound(text.size()));
  // Goes in as the room available and comes back as the bytes written; unpacked_size below works
  // the same way.
  uLongf packed_size = packed.size();
  ASSERT_EQ(compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9), Z_OK);
  // Shows that the data really shrank: a stored copy would take over 1000 bytes.
  EXPECT_LT(packed_size, 100u);
  std::string unpacked(text.size(), '\0');
  uLongf unpacked_size = unpacked.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(unpacked.data()), &unpacked_size, packed.data(), packed_size), Z_OK);
  EXPECT_EQ(unpacked, text);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Done once before any test runs, so that no server thread exists yet while curl sets up its
  // global state.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int result = RUN_ALL_TESTS();
  curl_global_cleanup();
  return result;
}
