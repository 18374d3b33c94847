// One received chunk of the collection socket, as the connection handler
// treats it: byte trim, UTF-8 check, classification, and the splitting into
// trace or deadlock records filed in the shared buffers.
//
// The handler's UTF-8 check skips ASCII a block at a time (64 bytes with
// SSE2, else 32); it must agree with the plain validator on the chunk, and on
// the chunk set in ASCII padding of every length up to two blocks, so that
// each of its bytes is tried at every place of a whole block, the first and a
// later one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "server.h"
#include "trace_pool.h"
#include "utils.h"

namespace {

constexpr std::string_view kTrace = "operation";
constexpr std::string_view kDeadlock = "deadlock";

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

size_t count(std::string_view text, std::string_view marker) {
  size_t n = 0;
  for (size_t at = text.find(marker); at != std::string_view::npos;
       at = text.find(marker, at + marker.size()))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::quiet_logging();
  static const bool buffers_set = [] {
    AgentServer::buffer = std::make_shared<TracePool>(100);
    AgentServer::status_buffer = std::make_shared<TextList>();
    AgentServer::deadlock_buffer = std::make_shared<TextList>();
    return true;
  }();
  (void)buffers_set;

  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  // The byte trim removes exactly the ASCII white space at both ends.
  const std::string_view text = trim_bytes(raw);
  FUZZ_CHECK(within(text, raw));
  FUZZ_CHECK(text.empty() || (!is_ascii_space(text.front()) && !is_ascii_space(text.back())));
  FUZZ_CHECK(trim_bytes(text) == text);

  // The text trim runs on whatever it is given and only ever shortens it.
  const std::string_view trimmed_raw = trim_text(raw);
  FUZZ_CHECK(within(trimmed_raw, raw));

  const bool valid = is_valid_utf8(text);
  FUZZ_CHECK(chunk_is_valid_utf8(text) == valid);
  static std::string padded;
  constexpr size_t kBlock = 64;
  for (size_t pad = 0; pad <= 2 * kBlock; ++pad) {
    padded.assign(pad, 'a');
    padded.append(text);
    padded.append(kBlock, 'a');  // the block of the text's last byte is a whole one
    FUZZ_CHECK(chunk_is_valid_utf8(padded) == valid);
  }
  if (!valid) return 0;  // the connection ends here (the handler says so on stderr)
  const std::string_view trimmed = trim_text(text);
  FUZZ_CHECK(within(trimmed, text));
  FUZZ_CHECK(trim_text(trimmed) == trimmed);
  FUZZ_CHECK(is_valid_utf8(trimmed));

  const ChunkKind kind = classify_chunk(text);
  if (!text.empty() && text.front() == '{') FUZZ_CHECK(kind == ChunkKind::kStatus);
  if (kind == ChunkKind::kStatus && (text.empty() || text.front() != '{'))
    FUZZ_CHECK(text.find(kTrace) == std::string_view::npos &&
               text.find(kDeadlock) == std::string_view::npos);

  // Trace records: each begins with the marker (text before the first one
  // gets it too) and holds no other.
  const auto traces = split_trace_text(text);
  FUZZ_CHECK(traces.size() <= count(trimmed, kTrace) + 1);
  for (const auto& record : traces) {
    FUZZ_CHECK(record.size() > kTrace.size() && record.compare(0, kTrace.size(), kTrace) == 0);
    FUZZ_CHECK(count(record, kTrace) == 1);
  }

  // Deadlock pieces put back together with the marker give the trimmed text.
  const auto pieces = split_deadlock_text(text);
  FUZZ_CHECK(pieces.size() == count(trimmed, kDeadlock) + 1);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    FUZZ_CHECK(within(pieces[i], trimmed));
    if (i) joined.append(kDeadlock);
    joined.append(pieces[i]);
  }
  FUZZ_CHECK(joined == trimmed);

  // Filing by the connection handler itself, then emptying the buffers.
  FUZZ_CHECK(AgentServer::handle_chunk(raw) == !text.empty());
  switch (kind) {
    case ChunkKind::kTrace: {
      // The pool keeps the newest 100, oldest first.
      const size_t kept = std::min<size_t>(traces.size(), 100);
      FUZZ_CHECK(AgentServer::buffer->size() == kept);
      for (size_t i = traces.size() - kept; i < traces.size(); ++i)
        FUZZ_CHECK(AgentServer::buffer->pop() == traces[i]);
      break;
    }
    case ChunkKind::kDeadlock: {
      size_t non_empty = 0;
      for (auto piece : pieces) non_empty += piece.empty() ? 0 : 1;
      FUZZ_CHECK(AgentServer::deadlock_buffer->size() == non_empty);
      for (size_t i = pieces.size(); i-- > 0;) {
        if (pieces[i].empty()) continue;
        FUZZ_CHECK(AgentServer::deadlock_buffer->pop_newest() == pieces[i]);
      }
      break;
    }
    case ChunkKind::kStatus:
      if (text.empty()) break;
      FUZZ_CHECK(AgentServer::status_buffer->size() == 1);
      FUZZ_CHECK(AgentServer::status_buffer->pop_newest() == text);
      break;
  }
  FUZZ_CHECK(AgentServer::buffer->size() == 0 && AgentServer::status_buffer->size() == 0);
  FUZZ_CHECK(AgentServer::deadlock_buffer->size() == 0);
  return 0;
}
