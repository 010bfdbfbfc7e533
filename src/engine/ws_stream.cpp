#include "engine/ws_stream.h"

#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/tls.h"

namespace velmora {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using Ws = websocket::stream<ssl::stream<beast::tcp_stream>>;

struct Target {
  std::string host, port, path;
};

Result<Target> parse_target(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Result<Target>::fail("endereço inválido: " + url);
  if (u->scheme() != "wss") return Result<Target>::fail("endereço não é wss://: " + url);
  Target t;
  t.host = u->host();
  if (t.host.empty()) return Result<Target>::fail("endereço sem servidor: " + url);
  t.port = u->has_port() ? std::string(u->port()) : "443";
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return Result<Target>::ok(std::move(t));
}

// The cause in the user's words first, the library's own text after it.
std::string describe(const beast::error_code& ec) {
  if (ec == beast::error::timeout || ec == net::error::operation_aborted) return "tempo esgotado";
  const char* cause = "falha de rede";
  if (ec == net::error::connection_refused || ec == net::error::host_unreachable ||
      ec == net::error::network_unreachable)
    cause = "serviço inacessível";
  else if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again)
    cause = "servidor não encontrado";
  else if (ec.category() == net::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED)
    cause = "certificado não aceito";
  else if (ec == net::error::eof || ec == net::error::connection_reset || ec == ssl::error::stream_truncated ||
           ec == websocket::error::closed)
    cause = "conexão fechada pelo serviço";
  else if (ec == websocket::error::upgrade_declined || ec == http::error::end_of_stream)
    cause = "o serviço recusou a conexão";
  return std::string(cause) + " (" + ec.message() + ")";
}

// What the handshake's Host header says: the port too when it is not the
// scheme's own, as servers not built on this library expect.
std::string host_header(const Target& t) { return t.port == "443" ? t.host : t.host + ":" + t.port; }

// One connection, driven by its own I/O thread. The worker threads call
// send and receive (one of each at a time) and any thread may close; every
// operation runs on the connection's strand, so none of them race.
//
// Handlers hold the connection by plain pointer: a caller inside send or
// receive holds the stream itself, and the destructor stops the I/O thread
// before anything goes, so the last owner is never the I/O thread itself.
class WsStream final : public MediaStream {
 public:
  WsStream(std::shared_ptr<ssl::context> ctx, StreamOptions options)
      : ctx_(std::move(ctx)), options_(std::move(options)), strand_(net::make_strand(ioc_)), ws_(strand_, *ctx_) {
    ws_.read_message_max(options_.max_message_bytes);
  }

  ~WsStream() override {
    work_.reset();
    ioc_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }

  Result<Done> connect(const Target& t) {
    // The host name is both sent (SNI) and checked against the certificate.
    if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), t.host.c_str()))
      return Result<Done>::fail("TLS: nome do servidor inválido");
    ws_.next_layer().set_verify_callback(ssl::host_name_verification(t.host));

    beast::error_code result = net::error::would_block;
    tcp::resolver resolver(strand_);
    net::steady_timer deadline(strand_);
    auto& lowest = beast::get_lowest_layer(ws_);
    deadline.expires_after(options_.connect_timeout);
    deadline.async_wait([&](beast::error_code ec) {
      if (ec) return;
      resolver.cancel();
      lowest.cancel();
    });
    // The first outcome ends the wait: a refused handshake leaves Beast's
    // own handshake timer pending, which must not hold the caller until the
    // time-out.
    auto done = [&](beast::error_code ec) {
      result = ec;
      deadline.cancel();
      ioc_.stop();
    };
    auto fail = [&](beast::error_code ec) { done(ec ? ec : net::error::operation_aborted); };
    resolver.async_resolve(t.host, t.port, [&](beast::error_code ec, tcp::resolver::results_type hosts) {
      if (ec) return fail(ec);
      lowest.expires_at(deadline.expiry());
      lowest.async_connect(hosts, [&](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) return fail(ec2);
        // Frames are small and late ones are useless: no Nagle delay.
        lowest.socket().set_option(tcp::no_delay(true), ec2);
        ws_.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec3) {
          if (ec3) return fail(ec3);
          lowest.expires_never();
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.expiry() - std::chrono::steady_clock::now());
          websocket::stream_base::timeout timeouts{};
          timeouts.handshake_timeout = std::max(left, std::chrono::milliseconds(1));
          timeouts.idle_timeout = websocket::stream_base::none();
          timeouts.keep_alive_pings = false;
          ws_.set_option(timeouts);
          ws_.async_handshake(host_header(t), t.path, [&](beast::error_code ec4) { done(ec4); });
        });
      });
    });
    ioc_.run();
    if (result) return Result<Done>::fail("conexão com " + t.host + " falhou: " + describe(result));
    ws_.binary(true);
    // Each message goes out as one frame, whatever its size.
    ws_.auto_fragment(false);
    // Closing waits this long for the service's answer to the close.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(2);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ioc_.restart();
    work_.emplace(ioc_.get_executor());
    io_thread_ = std::thread([this] { ioc_.run(); });
    return Result<Done>::ok({});
  }

  Result<Done> send(std::span<const std::uint8_t> message) override {
    std::promise<beast::error_code> done;
    auto finished = done.get_future();
    net::post(strand_, [&] {
      if (closing_) return done.set_value(net::error::not_connected);
      ws_.async_write(net::buffer(message.data(), message.size()),
                      [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    if (finished.wait_for(options_.send_timeout) == std::future_status::timeout) {
      // A peer that stopped reading never lets the write finish, and a close
      // would queue behind it: the socket is cut instead.
      cut();
      finished.wait();  // the cut ends the write; `message` stays ours until then
      return Result<Done>::fail("tempo esgotado ao enviar");
    }
    if (auto ec = finished.get()) return Result<Done>::fail("envio falhou: " + describe(ec));
    return Result<Done>::ok({});
  }

  Result<std::vector<std::uint8_t>> receive() override {
    using R = Result<std::vector<std::uint8_t>>;
    std::promise<R> done;
    auto finished = done.get_future();
    net::post(strand_, [&] {
      if (closing_) return done.set_value(R::fail("conexão fechada"));
      ws_.async_read(inbox_, [this, &done](beast::error_code ec, std::size_t) {
        if (ec) return done.set_value(R::fail(ec == websocket::error::closed ? "conexão fechada" : describe(ec)));
        auto bytes = inbox_.cdata();
        const auto* first = static_cast<const std::uint8_t*>(bytes.data());
        std::vector<std::uint8_t> message(first, first + bytes.size());
        inbox_.consume(inbox_.size());
        done.set_value(R::ok(std::move(message)));
      });
    });
    // No time-out of its own: a waiting receive ends when the stream closes.
    return finished.get();
  }

  void cut() {
    net::post(strand_, [this] {
      closing_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  void close() override {
    net::post(strand_, [this] {
      if (closing_) return;
      closing_ = true;
      // A waiting read ends as the close goes out; a peer that never answers
      // the close is cut off after the close time-out.
      ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
      });
    });
  }

 private:
  std::shared_ptr<ssl::context> ctx_;
  StreamOptions options_;
  net::io_context ioc_;
  net::strand<net::io_context::executor_type> strand_;
  Ws ws_;
  beast::flat_buffer inbox_;
  bool closing_ = false;  // touched only on the strand
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread io_thread_;
};

}  // namespace

Result<std::shared_ptr<MediaStream>> open_stream(const std::string& url, const StreamOptions& options) {
  using R = Result<std::shared_ptr<MediaStream>>;
  auto target = parse_target(url);
  if (!target) return R::fail(target.error());
  auto ctx = client_tls_context(options.ca_file);
  if (!ctx) return R::fail(ctx.error());
  auto stream = std::make_shared<WsStream>(*ctx, options);
  if (auto connected = stream->connect(*target); !connected) return R::fail(connected.error());
  return R::ok(std::move(stream));
}

}  // namespace velmora
