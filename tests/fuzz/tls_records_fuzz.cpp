// Records a peer sends once a TLS 1.3 handshake is done, read by an engine that opens them itself.
// The first byte picks the form and the size of the pieces they arrive in (1 to 64 bytes, or all at
// once). Raw: the rest arrives as it stands (headers, lengths and tags of anyone's making). Sealed:
// the rest is a list of records, each a type byte, a length byte and its body, sealed properly by
// the peer's engine, so that their contents reach the parsers of alerts and handshake messages
// (a body ending in a type and zeros is a record of that type: the zeros are padding).
// What is read must always be a prefix of the data sealed; records of data alone arrive whole.
#include <string>

#include "fuzz/check.hpp"
#include "support/tls_engines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bn::test::TlsEngines;
  std::string_view in = bn::fuzz::text(data, size);
  const std::uint8_t sel = bn::fuzz::takeByte(in);
  const bool sealed = sel & 1;
  const std::size_t chunk = (sel >> 1) % 65 == 64 ? SIZE_MAX : (sel >> 1) % 65 + 1;

  TlsEngines pair;
  FUZZ_CHECK(pair.handshake(), "the handshake failed");
  FUZZ_CHECK(pair.server->ownRecords(), "the records stayed with OpenSSL");

  std::basic_string<unsigned char> wire;
  std::string expected;
  bool onlyData = true;
  if (!sealed) {
    wire.assign(reinterpret_cast<const unsigned char*>(in.data()), in.size());
    onlyData = false;
  } else {
    while (in.size() >= 2) {
      const auto type = static_cast<unsigned char>(bn::fuzz::takeByte(in));
      const std::size_t n = std::min<std::size_t>(bn::fuzz::takeByte(in), in.size());
      const boost::asio::const_buffer piece(in.data(), n);
      FUZZ_CHECK(!pair.client->seal(type, &piece, 1).ec, "a seal failed");
      // The record's type is the last byte of its body and type that is not zero (zeros pad).
      std::string inner(in.substr(0, n));
      inner.push_back(static_cast<char>(type));
      while (!inner.empty() && inner.back() == 0) {
        inner.pop_back();
      }
      if (!inner.empty() && inner.back() == 23) {
        inner.pop_back();
        expected += inner;
      } else {
        onlyData = false;
      }
      in.remove_prefix(n);
    }
    auto out = pair.client->takeOutput();
    wire.assign(static_cast<const unsigned char*>(out.data()), out.size());
    pair.client->sent();
  }

  std::string got;
  bool failed = false;
  for (std::size_t at = 0; at < wire.size() && !failed;) {
    const std::size_t given = TlsEngines::feed(*pair.server, wire.data() + at, wire.size() - at, chunk);
    at += given;
    const auto step = TlsEngines::readAll(*pair.server, got);
    failed = !!step.ec;
    FUZZ_CHECK(failed || given > 0, "the input stalled with room for none of it");
  }
  if (sealed) {
    FUZZ_CHECK(got.size() <= expected.size() && expected.compare(0, got.size(), got) == 0,
               "read %zu bytes that were not sealed as data", got.size());
    FUZZ_CHECK(!onlyData || got == expected, "records of data alone: %zu of %zu bytes read", got.size(),
               expected.size());
  }
  return 0;
}
