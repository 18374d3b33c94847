// The wire text of payloads: any bytes as a string value, and any JSON
// document the parser accepts. It never throws, is pure printable ASCII, and
// reads back as the value it was made from (invalid UTF-8 aside, which
// becomes U+FFFD).
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvel_client.h"
#include "fuzz_support.h"
#include "utils.h"

namespace {

void check_ascii(const std::string& text) {
  for (char c : text) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Any bytes as one string.
  const std::string quoted = json_text(Json(bytes));
  check_ascii(quoted);
  const Json back = Json::parse(quoted);
  FUZZ_CHECK(back.is_string());
  const std::string& decoded = back.get_ref<const std::string&>();
  if (is_valid_utf8(bytes))
    FUZZ_CHECK(decoded == bytes);
  else
    FUZZ_CHECK(decoded.find("\xef\xbf\xbd") != std::string::npos);

  // Any bytes as a key, next to a value: both read back as the string did.
  Json object = Json::object();
  object[bytes] = Json::array({nullptr, true, 1.5, -7, bytes});
  const std::string object_text = json_text(object);
  check_ascii(object_text);
  const Json object_back = Json::parse(object_text);
  FUZZ_CHECK(object_back.is_object() && object_back.size() == 1);
  FUZZ_CHECK(object_back.begin().key() == decoded);
  FUZZ_CHECK(object_back.begin().value() == Json::array({nullptr, true, 1.5, -7, decoded}));

  // A document (of the depth the agent lets through): the same value after a
  // round trip as after one through the library's own text.
  const Json parsed = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || json_depth(parsed) > MAX_JSON_DEPTH) return 0;
  const std::string text = json_text(parsed);
  check_ascii(text);
  FUZZ_CHECK(Json::parse(text) == Json::parse(parsed.dump()));
  return 0;
}
