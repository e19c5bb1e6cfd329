// The names and sizes a file transfer takes from its peer. Whatever the input: a name that is taken
// stays below the working directory (lexically, whatever links there are aside), and so does its
// renamed copy; a name said to fit travels in a ping; a size read is the decimal number written.
#include <charconv>
#include <filesystem>
#include <string>

#include "fuzz/check.hpp"
#include "tunnel/control.hpp"
#include "tunnel/transfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bn::tunnel;
  namespace fs = std::filesystem;
  std::string_view in = bn::fuzz::text(data, size);
  const std::uint8_t mode = bn::fuzz::takeByte(in);
  if (mode % 2 == 0) {
    auto name = ResolveTransferName(in);
    if (!name) {
      return 0;
    }
    const fs::path base = "top/folder";
    for (const std::string& taken : {*name, RenamedCopy(*name, 1700000000, mode % 7)}) {
      FUZZ_CHECK(!taken.empty() && taken.front() != '/', "not relative: %s", taken.c_str());
      const fs::path joined = (base / taken).lexically_normal();
      const fs::path rel = joined.lexically_relative(base);
      FUZZ_CHECK(!rel.empty() && *rel.begin() != ".." && rel != ".", "leaves its folder: %s", taken.c_str());
      for (const auto& part : fs::path(taken)) {
        FUZZ_CHECK(part != ".." && part != "." && !part.empty(), "component %s in %s", part.c_str(), taken.c_str());
      }
    }
    if (NameFitsMessages(*name)) {
      const std::string d1 = ComposeControl({{MSG_CODE, FILE_NAME}, {RESPNSE_DATA, *name}, {BIND_ID, "0123456789"}});
      FUZZ_CHECK(d1.size() <= MAX_CONTROL_PAYLOAD, "d1 of %zu bytes", d1.size());
    }
    return 0;
  }
  auto v = ReadFileSize(in);
  std::int64_t expected = 0;
  const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), expected);
  const bool decimal = !in.empty() && in.front() != '-' && ec == std::errc() && end == in.data() + in.size();
  FUZZ_CHECK(v.has_value() == decimal, "'%.*s' read: %d", static_cast<int>(in.size()), in.data(), v.has_value());
  if (v) {
    FUZZ_CHECK(*v == expected && *v >= 0, "'%.*s' read as %lld", static_cast<int>(in.size()), in.data(),
               static_cast<long long>(*v));
  }
  return 0;
}
