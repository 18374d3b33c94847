#include "server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "log.h"
#include "utils.h"

namespace agent {

std::shared_ptr<TracePool> AgentServer::buffer;
std::shared_ptr<TextList> AgentServer::status_buffer;
std::shared_ptr<TextList> AgentServer::deadlock_buffer;

namespace {

constexpr std::string_view kTraceMarker = "operation";
constexpr std::string_view kDeadlockMarker = "deadlock";

// Pieces of text between occurrences of marker (empty ones included).
std::vector<std::string_view> split_at(std::string_view text, std::string_view marker) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(marker, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + marker.size();
  }
}

// The non-empty pieces of a trace text between "operation" markers: the
// records without their marker.
std::vector<std::string_view> trace_pieces(std::string_view text) {
  text = trim_text(text);
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(kTraceMarker, start);
    const size_t end = at == std::string_view::npos ? text.size() : at;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (at == std::string_view::npos) return pieces;
    start = at + kTraceMarker.size();
  }
}

// Start of the last "operation" that ends at or before `end`, or npos. The
// marker has no border (no proper prefix of it is also a suffix), so its
// occurrences never overlap: those found from the end are exactly those that
// the search from the start finds.
size_t rfind_trace_marker(std::string_view text, size_t end) {
  // Keyed on the marker's "i", which trace records hold about twice each,
  // against four to six of its "o", "n" or "e".
  constexpr size_t kKey = 6;
  static_assert(kTraceMarker[kKey] == 'i');
  if (end < kTraceMarker.size()) return std::string_view::npos;
  // A match at `at` has its key at at + kKey, within [kKey, end - 9 + kKey].
  size_t key_end = end - kTraceMarker.size() + kKey + 1;
  while (key_end > kKey) {
    const void* hit = ::memrchr(text.data() + kKey, kTraceMarker[kKey], key_end - kKey);
    if (!hit) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data()) - kKey;
    if (std::memcmp(text.data() + at, kTraceMarker.data(), kTraceMarker.size()) == 0) return at;
    key_end = at + kKey;
  }
  return std::string_view::npos;
}

// The last `limit` pieces of trace_pieces(text), oldest first, found from the
// end of the text: the scan stops once it has them, so the records of a big
// chunk that a full pool would drop again at once are never looked for.
std::vector<std::string_view> newest_trace_pieces(std::string_view text, size_t limit) {
  text = trim_text(text);
  std::vector<std::string_view> pieces;  // newest first until reversed
  pieces.reserve(limit);
  size_t end = text.size();
  while (pieces.size() < limit) {
    const size_t at = rfind_trace_marker(text, end);
    const size_t start = at == std::string_view::npos ? 0 : at + kTraceMarker.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (at == std::string_view::npos) break;
    end = at;
  }
  std::reverse(pieces.begin(), pieces.end());
  return pieces;
}

// Length of the run of ASCII bytes at the start of `text`.
size_t ascii_prefix(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  // 64 bytes per step: the high bits of four 16-byte loads, or-ed.
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
  }
#else
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) & kHighBits) break;
  }
#endif
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace

// Well-formed UTF-8. The leading ASCII bytes (all of a trace text) get the
// fast pass above; the rest, from the first other byte on, the full check.
bool chunk_is_valid_utf8(std::string_view text) {
  const size_t ascii = ascii_prefix(text);
  return ascii == text.size() || is_valid_utf8(text.substr(ascii));
}

ChunkKind classify_chunk(std::string_view text) {
  // Status messages are JSON objects; trace and deadlock texts never begin
  // with "{". Checking this first keeps a status whose task name or error
  // text contains a marker word from being taken for records.
  if (!text.empty() && text.front() == '{') return ChunkKind::kStatus;
  if (text.find(kTraceMarker) != std::string_view::npos) return ChunkKind::kTrace;
  if (text.find(kDeadlockMarker) != std::string_view::npos) return ChunkKind::kDeadlock;
  return ChunkKind::kStatus;
}

std::vector<std::string> split_trace_text(std::string_view text) {
  std::vector<std::string> records;
  for (std::string_view piece : trace_pieces(text)) {
    std::string& record = records.emplace_back();
    record.reserve(kTraceMarker.size() + piece.size());
    record.append(kTraceMarker).append(piece);
  }
  return records;
}

std::vector<std::string_view> split_deadlock_text(std::string_view text) {
  return split_at(trim_text(text), kDeadlockMarker);
}

AgentServer::AgentServer(std::string path, std::shared_ptr<TracePool> trace_pool,
                         std::shared_ptr<TextList> statuses, std::shared_ptr<TextList> deadlocks)
    : server_path(std::move(path)) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (server_path.size() >= sizeof addr.sun_path)
    throw std::system_error(ENAMETOOLONG, std::generic_category(),
                            "collection socket path " + server_path);
  std::memcpy(addr.sun_path, server_path.c_str(), server_path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "bind " + server_path);
  if (::listen(fd.get(), BACKLOG) != 0) {
    int err = errno;
    ::unlink(server_path.c_str());
    throw std::system_error(err, std::generic_category(), "listen " + server_path);
  }
  server_ = std::move(fd);
  buffer = std::move(trace_pool);
  status_buffer = std::move(statuses);
  deadlock_buffer = std::move(deadlocks);
  ::chmod(server_path.c_str(), 0600);
  struct stat st;
  if (::lstat(server_path.c_str(), &st) == 0) {
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  LOG_INFO("Create uds server");
}

AgentServer::~AgentServer() {
  stop();
  wait_for_connections();
  struct stat st;
  if (::lstat(server_path.c_str(), &st) == 0 &&
      (st.st_dev != socket_dev_ || st.st_ino != socket_ino_)) {
    LOG_DEBUG("%s belongs to a newer collection server; left in place", server_path.c_str());
    return;
  }
  delete_file(server_path);
}

void AgentServer::start() {
  while (!stopping_) {
    int c = ::accept4(server_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stopping_) break;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let descriptors free up
      continue;
    }
    Fd connection(c);
    std::unique_lock<std::mutex> lock(mu_);
    reap_finished_locked(lock);
    const uint64_t id = next_id_++;
    try {
      if (failed_thread_starts_for_test_ > 0) {
        --failed_thread_starts_for_test_;
        throw std::system_error(EAGAIN, std::generic_category(), "thread creation refused");
      }
      threads_.emplace(id, std::thread([this, id, conn = std::move(connection)]() mutable {
        set_thread_name("uds_conn-" + std::to_string(id));
        RequestHandler(std::move(conn)).handle();
        std::lock_guard<std::mutex> done(mu_);
        finished_.push_back(id);
        cv_.notify_all();
      }));
    } catch (const std::system_error& e) {
      // No thread could be made: the connection is closed unserved.
      std::fprintf(stderr, "collection server: cannot serve a connection: %s\n", e.what());
    }
    // The reaping above may have taken the last thread's notice of its end
    // from a waiter; it must look again.
    cv_.notify_all();
  }
}

void AgentServer::fail_thread_starts_for_test(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  failed_thread_starts_for_test_ = count;
}

void AgentServer::stop() {
  if (stopping_.exchange(true)) return;
  // Wakes a blocked accept(); the socket file stays until destruction.
  ::shutdown(server_.get(), SHUT_RDWR);
}

void AgentServer::reap_finished_locked(std::unique_lock<std::mutex>& lock) {
  while (!finished_.empty()) {
    std::vector<std::thread> done;
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it != threads_.end()) {
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    finished_.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }
}

void AgentServer::wait_for_connections() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    reap_finished_locked(lock);
    if (threads_.empty()) return;
    cv_.wait(lock, [this] { return !finished_.empty() || threads_.empty(); });
  }
}

void AgentServer::handle_group_msg(std::string_view ret) {
  if (log_enabled(Level::DEBUG)) {
    // Every record is logged, so every record is looked for.
    const std::vector<std::string_view> pieces = trace_pieces(ret);
    for (std::string_view piece : pieces)
      LOG_DEBUG("Recevied trace: [%.*s%.*s]", static_cast<int>(kTraceMarker.size()),
                kTraceMarker.data(), static_cast<int>(piece.size()), piece.data());
    buffer->append_records(kTraceMarker, pieces);
    return;
  }
  // Appending the records one by one leaves the pool holding the newest
  // capacity() of them, whatever it held before: only those are looked for
  // and made, under one lock.
  buffer->append_records(kTraceMarker, newest_trace_pieces(ret, buffer->capacity()));
}

void AgentServer::handle_deadlock_msg(std::string_view ret) {
  for (std::string_view piece : split_deadlock_text(ret)) {
    LOG_DEBUG("deadlock_info data: %.*s", static_cast<int>(piece.size()), piece.data());
    if (!piece.empty()) deadlock_buffer->append(std::string(piece));
  }
}

bool AgentServer::handle_chunk(std::string_view received) {
  std::string_view text = trim_bytes(received);
  if (!chunk_is_valid_utf8(text)) {
    std::fprintf(stderr,
                 "collection server: connection ended: received data is not valid UTF-8\n");
    return false;
  }
  if (text.empty()) return false;
  LOG_DEBUG("Original data: %.*s", static_cast<int>(text.size()), text.data());
  switch (classify_chunk(text)) {
    case ChunkKind::kTrace: handle_group_msg(text); break;
    case ChunkKind::kDeadlock: handle_deadlock_msg(text); break;
    case ChunkKind::kStatus: status_buffer->append(std::string(text)); break;
  }
  return true;
}

void AgentServer::RequestHandler::handle() {
  std::unique_ptr<char[]> data(new char[RECV_SIZE]);
  for (;;) {
    ssize_t n = ::recv(connection_.get(), data.get(), RECV_SIZE, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "collection server: connection ended by error: %s\n",
                   std::strerror(errno));
      return;
    }
    if (!handle_chunk(std::string_view(data.get(), static_cast<size_t>(n)))) return;
  }
}

}  // namespace agent
