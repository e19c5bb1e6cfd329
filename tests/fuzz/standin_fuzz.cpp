// Requests to the stand-in connectivity service: pipelined HTTP requests read as the service reads
// them, each answered by its request handler (usage reports, gateway lists, group checks, token
// forms), which records them. Whatever came in, the handler answers every request with a status and
// a JSON body where it says JSON, and the recorded reports and requests can still be listed.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <iostream>

#include "fuzz/check.hpp"
#include "standin_handler.hpp"

namespace {
namespace beast = boost::beast;
namespace http = beast::http;
using namespace bn::standin;

std::string serviceKeyPem;

Settings settings() {
  Settings s;
  s.serviceCertPem = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  s.serviceKeyPem = serviceKeyPem;
  s.record = true;
  s.tokens["gw-token"].status.Status = "192001";
  s.tokens["agent-token"].status.DevId = "agent";
  s.agents["a"] = {"g1", "g2"};
  s.agents["b"] = {"g2"};
  s.oauthClients["client"] = OAuthClient{"secret", "access", 60};
  s.gateways["gw:ref"].CFURL = "wss://gw.example/agent";
  s.canned.push_back(Canned{"GET", "/canned", "fixed", 503});
  return s;
}

void checkAnswer(const Response& res) {
  FUZZ_CHECK(res.result_int() >= 200 && res.result_int() < 600, "status %u", res.result_int());
  if (res[http::field::content_type] == "application/json") {
    FUZZ_CHECK(!Json::parse(res.body(), nullptr, false).is_discarded(), "answer is not JSON: %s", res.body().c_str());
  }
}

Response ask(Service& svc, const Request& req) {
  try {
    return svc.handle(req);
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, "handler threw: %s", e.what());
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(nullptr);  // the service's request log
  setenv("BN_CELL_KEY", "00112233445566778899aabbccddeeff", 1);
  EVP_PKEY* key = EVP_RSA_gen(1024);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  serviceKeyPem.assign(p, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = bn::fuzz::text(data, size);
  boost::asio::io_context io;
  beast::test::stream stream(io);
  stream.append(in);
  stream.close_remote();
  Service svc(settings());
  beast::flat_buffer buf;
  for (int i = 0; i < 8; ++i) {
    Request req;
    beast::error_code ec;
    http::read(stream, buf, req, ec);
    if (ec) {
      break;
    }
    checkAnswer(ask(svc, req));
  }
  for (const char* path : {"/standin/reports", "/standin/requests"}) {
    Request list{http::verb::get, path, 11};
    checkAnswer(ask(svc, list));
  }
  return 0;
}
