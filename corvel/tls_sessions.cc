#include "tls_sessions.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvel {
namespace {

// Sessions by ID, and by age: sessions are added as their handshakes end
// and all live as long, so the oldest added is the first to expire.
class SessionCache {
 public:
  explicit SessionCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ~SessionCache() {
    for (auto& [id, entry] : by_id_) SSL_SESSION_free(entry.session);
  }
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  // Keeps `session`, taking over the caller's reference.
  void add(SSL_SESSION* session) {
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    std::string key(reinterpret_cast<const char*>(id), length);
    std::lock_guard<std::mutex> lock(mu_);
    drop_expired(static_cast<long>(::time(nullptr)));
    if (auto it = by_id_.find(key); it != by_id_.end()) remove(it);
    while (by_id_.size() >= capacity_) remove(by_id_.find(by_age_.begin()->second));
    const uint64_t age = next_age_++;
    by_id_.emplace(key, Entry{session, age});
    by_age_.emplace(age, std::move(key));
  }

  // The live session named `id`, with a reference for the caller, or null.
  // A TLS 1.3 session leaves the cache: its ticket is spent, and the
  // resumption issues the next. A TLS 1.2 session ID stays good until it
  // expires, as a resumption there names no new one.
  SSL_SESSION* take(const unsigned char* id, int length) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_id_.find(std::string(reinterpret_cast<const char*>(id),
                                      static_cast<size_t>(length < 0 ? 0 : length)));
    if (it == by_id_.end()) return nullptr;
    SSL_SESSION* session = it->second.session;
    if (expired(session, static_cast<long>(::time(nullptr)))) {
      remove(it);
      return nullptr;
    }
    if (SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION) {
      by_age_.erase(it->second.age);
      by_id_.erase(it);
    } else {
      SSL_SESSION_up_ref(session);
    }
    return session;
  }

  // Forgets `session` if it is kept (OpenSSL gives up a session whose
  // connection failed after the handshake).
  void drop(SSL_SESSION* session) {
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_id_.find(std::string(reinterpret_cast<const char*>(id), length));
    if (it != by_id_.end() && it->second.session == session) remove(it);
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return by_id_.size();
  }

 private:
  struct Entry {
    SSL_SESSION* session;
    uint64_t age;
  };
  using ById = std::unordered_map<std::string, Entry>;

  static bool expired(const SSL_SESSION* session, long now) {
    return static_cast<long>(SSL_SESSION_get_time(session)) +
               static_cast<long>(SSL_SESSION_get_timeout(session)) <=
           now;
  }
  void remove(ById::iterator it) {
    SSL_SESSION_free(it->second.session);
    by_age_.erase(it->second.age);
    by_id_.erase(it);
  }
  void drop_expired(long now) {
    while (!by_age_.empty()) {
      auto it = by_id_.find(by_age_.begin()->second);
      if (!expired(it->second.session, now)) break;
      remove(it);
    }
  }

  const size_t capacity_;
  std::mutex mu_;
  ById by_id_;                            // guarded by mu_
  std::map<uint64_t, std::string> by_age_;  // guarded by mu_
  uint64_t next_age_ = 0;                 // guarded by mu_
};

void free_cache(void*, void* cache, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionCache*>(cache);
}

int cache_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_cache);
  return index;
}

SessionCache* cache_of(SSL_CTX* ctx) {
  return ctx ? static_cast<SessionCache*>(SSL_CTX_get_ex_data(ctx, cache_index())) : nullptr;
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  SessionCache* cache = cache_of(SSL_get_SSL_CTX(ssl));
  if (!cache) return 0;
  cache->add(session);
  return 1;  // the cache keeps the reference it was given
}

SSL_SESSION* on_get_session(SSL* ssl, const unsigned char* id, int length, int* copy) {
  *copy = 0;  // the reference returned is the caller's
  SessionCache* cache = cache_of(SSL_get_SSL_CTX(ssl));
  return cache ? cache->take(id, length) : nullptr;
}

void on_remove_session(SSL_CTX* ctx, SSL_SESSION* session) {
  if (SessionCache* cache = cache_of(ctx)) cache->drop(session);
}

}  // namespace

bool keep_tls_sessions(SSL_CTX* ctx, size_t capacity, long lifetime_seconds) {
  const int index = cache_index();
  if (index < 0) return false;
  auto* cache = new SessionCache(capacity);
  if (SSL_CTX_set_ex_data(ctx, index, cache) != 1) {
    delete cache;
    return false;
  }
  // A client certificate is required: sessions must be tied to this
  // service, or OpenSSL refuses to resume them.
  static const unsigned char kContext[] = "corvel";
  SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
  SSL_CTX_sess_set_get_cb(ctx, on_get_session);
  SSL_CTX_sess_set_remove_cb(ctx, on_remove_session);
  SSL_CTX_set_timeout(ctx, lifetime_seconds);
  // TLS 1.3 tickets that name a session kept here (stateful), not the
  // session encrypted: decoding one would parse the client's certificate
  // again on every resumption. One per handshake.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 1);
  return true;
}

size_t tls_sessions_held(SSL_CTX* ctx) {
  SessionCache* cache = cache_of(ctx);
  return cache ? cache->size() : 0;
}

}  // namespace corvel
