// The TLS sessions a server context keeps so that returning clients resume
// instead of making a full handshake (certificate parsing and checks, two
// signatures): kept in this process, named by TLS 1.3 tickets (or TLS 1.2
// session IDs), each good for one resumption, which issues the next ticket.
// A spent or expired session is dropped at once, so the cache holds about
// one session per client that comes back; past `capacity` the oldest go.
//
// Thread safety: the context's connections use the cache from any thread.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

namespace corvel {

// Gives `ctx` a session cache of at most `capacity` sessions, each living
// `lifetime_seconds` from its handshake. Call once, before the context
// serves; the cache goes with the context. False when OpenSSL refuses.
bool keep_tls_sessions(SSL_CTX* ctx, size_t capacity, long lifetime_seconds);

// Sessions held by `ctx`'s cache now (0 without one).
size_t tls_sessions_held(SSL_CTX* ctx);

}  // namespace corvel
