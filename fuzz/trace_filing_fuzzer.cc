// Filing trace texts into the trace pool: the pool ends exactly as appending
// every record of each text one at a time would leave it, whatever its
// capacity, whatever it held before, and over any sequence of texts (the
// storage of dropped entries is used again from one text to the next).
//
// Input: byte 0 picks the capacity, byte 1 the number of entries before;
// the rest is the texts, separated by 0xFF (a byte that UTF-8 never holds).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "server.h"
#include "trace_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  if (size < 2) return 0;
  fuzz::quiet_logging();  // DEBUG off: only the kept records are looked for
  const size_t capacity = data[0] % 131;  // around the agent's 100
  const size_t before = data[1] % (capacity + 2);
  std::string_view texts(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto pool = std::make_shared<TracePool>(capacity);
  TracePool reference(capacity);
  for (size_t i = 0; i < before; ++i) {
    pool->append("old" + std::to_string(i));
    reference.append("old" + std::to_string(i));
  }
  AgentServer::buffer = pool;
  for (;;) {
    const size_t cut = texts.find('\xff');
    const std::string_view text = texts.substr(0, cut);
    AgentServer::handle_group_msg(text);
    for (std::string& record : split_trace_text(text)) reference.append(std::move(record));
    FUZZ_CHECK(pool->size() == reference.size());
    if (cut == std::string_view::npos) break;
    texts.remove_prefix(cut + 1);
  }
  while (reference.size() > 0) FUZZ_CHECK(pool->pop() == reference.pop());
  FUZZ_CHECK(pool->size() == 0);
  AgentServer::buffer.reset();
  return 0;
}
