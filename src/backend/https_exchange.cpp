#include "backend/https_exchange.h"

#include "common/tls.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace velmora::backend {
namespace {

// A persona record carries a picture and a voice sample in full; anything far
// beyond that is not an answer of the backend.
constexpr std::size_t kMaxAnswerBytes = 64u << 20;

// libcurl's global set-up is made once, before the first handle, from
// whichever thread gets here first.
void init_curl_once() {
  static const CURLcode rc = [] {
#ifdef _WIN32
    // curl for Windows is built with Schannel and OpenSSL: OpenSSL it is,
    // since the extra authorities (VELMORA_CA_FILE) go into its context, and
    // the media WebSocket checks certificates with OpenSSL too; the
    // Windows ROOT store reaches it through CURLSSLOPT_NATIVE_CA.
    curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
#endif
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
  (void)rc;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Fills the connection's store: the system's authorities (on Windows,
// libcurl has copied the ROOT store already) and the extra ones.
CURLcode add_authorities(CURL*, void* ssl_ctx, void* user) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
#ifndef _WIN32
  add_system_authorities(store);
#endif
  for (const auto& cert : *static_cast<const CertificateList*>(user)) X509_STORE_add_cert(store, cert.get());
  return CURLE_OK;
}

struct Sink {
  std::string body;
  bool too_big = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > kMaxAnswerBytes) {
    sink->too_big = true;
    return 0;  // libcurl then ends the exchange with a write error
  }
  sink->body.append(data, n);
  return n;
}

// A key with a line end in it would add headers of its own to the request.
bool fits_in_header(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::string describe_status(std::string_view method, const std::string& url, long status) {
  return "HTTP " + std::to_string(status) + " em " + std::string(method) + " " + url;
}

std::string cause_of(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "servidor não encontrado";
    case CURLE_COULDNT_CONNECT: return "servidor inacessível";
    case CURLE_OPERATION_TIMEDOUT: return "tempo esgotado";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return "certificado não aceito";
    case CURLE_SSL_CONNECT_ERROR: return "falha na conexão segura";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return "conexão interrompida";
    default: return "falha de rede";
  }
}

Result<Answer> send(const Exchange& ex, const Transport& transport) {
  using R = Result<Answer>;
  init_curl_once();

  CertificateList authorities;
  if (transport.ca_file) {
    auto loaded = read_certificates(*transport.ca_file);
    if (!loaded) return R::fail(loaded.error());
    authorities = std::move(*loaded);
  }
  if (ex.bearer_key && !fits_in_header(*ex.bearer_key)) return R::fail("a chave da conta tem caracteres inválidos");

  // A form must outlive the handle that sends it: declared first, freed last.
  std::unique_ptr<curl_mime, MimeDeleter> form;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return R::fail("não foi possível preparar a conexão");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  bool headers_ok = true;
  if (ex.bearer_key) headers_ok &= add_header("Authorization: Bearer " + *ex.bearer_key);
  // An empty value removes a header that libcurl would add by itself: the
  // form content type of a POST and the 100-continue pause of a large body.
  if (ex.json_body) headers_ok &= add_header("Content-Type: application/json");
  else if (!ex.file) headers_ok &= add_header("Content-Type:");
  if (ex.user_agent) headers_ok &= fits_in_header(*ex.user_agent) && add_header("User-Agent: " + *ex.user_agent);
  headers_ok &= add_header("Expect:");
  if (!headers_ok) return R::fail("sem memória para os cabeçalhos");

  double timeout_s = ex.timeout_s;
  if (transport.timeout_cap_s) timeout_s = std::min(timeout_s, *transport.timeout_cap_s);
  auto timeout_ms = static_cast<long>(std::ceil(std::max(timeout_s, 0.001) * 1000.0));

  Sink sink;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: several threads call at once
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#else
  // Not the bundle again for every connection: add_authorities brings the
  // one read for the whole process.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
#endif
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_authorities);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &authorities);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  if (ex.method == "POST" && ex.file) {
    form.reset(curl_mime_init(h));
    curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
    if (!part) return R::fail("sem memória para o formulário");
    curl_mime_name(part, ex.file->field.c_str());
    curl_mime_filename(part, ex.file->file_name.c_str());
    curl_mime_type(part, ex.file->content_type.c_str());
    curl_mime_data(part, ex.file->bytes.data(), ex.file->bytes.size());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
  } else if (ex.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body is sent from the caller's text, which outlives the exchange.
    static const char kNoBody[] = "";
    const char* data = ex.json_body ? ex.json_body->data() : kNoBody;
    curl_off_t size = ex.json_body ? static_cast<curl_off_t>(ex.json_body->size()) : 0;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
  } else if (ex.method == "DELETE") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else if (ex.method != "GET") {
    return R::fail("método não suportado: " + std::string(ex.method));
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (sink.too_big) return R::fail("resposta grande demais de " + ex.url);
    std::string why = *error ? error : curl_easy_strerror(rc);
    return R::fail(cause_of(rc) + ": " + why + " (" + std::string(ex.method) + " " + ex.url + ")");
  }
  Answer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return R::ok(std::move(answer));
}

}  // namespace velmora::backend
