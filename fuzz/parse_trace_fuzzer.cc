// A trace or deadlock record "k1:v1;k2:v2" read into an object of texts, and
// that object's wire text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent.h"
#include "corvel_client.h"
#include "fuzz_support.h"
#include "utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const std::string_view record(reinterpret_cast<const char*>(data), size);

  const Json fields = Agent::parse_trace(record);
  FUZZ_CHECK(fields.is_object());
  FUZZ_CHECK(fields.size() <= static_cast<size_t>(std::count(record.begin(), record.end(), ':')));
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    // A field is split at its only colon; fields are split at semicolons.
    FUZZ_CHECK(it.key().find_first_of(":;") == std::string::npos);
    FUZZ_CHECK(it.value().is_string());
    FUZZ_CHECK(it.value().get_ref<const std::string&>().find_first_of(":;") == std::string::npos);
  }

  // The wire text never fails and is pure printable ASCII. Records reach
  // the reporters only as valid UTF-8 (the connection handler drops other
  // chunks); those read back as the same object.
  const std::string text = json_text(fields);
  for (char c : text) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
  const Json back = Json::parse(text);
  FUZZ_CHECK(back.is_object());
  if (is_valid_utf8(record)) FUZZ_CHECK(back == fields);
  return 0;
}
