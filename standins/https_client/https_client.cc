// Web module: posts JSON texts to the corvel server over HTTPS with mutual
// TLS. The agent loads it with dlopen in mode "web" and calls
//
//   bool SetInfo(const char* ip, int port, const char* workDir);
//   bool PostToCorvel(const char* url, const char* data);
//
// SetInfo remembers the server's address and loads the TLS material from
// workDir (the agent's velkor directory): debugger_client.pem (the client
// certificate, then any intermediates sent with it), client.key (encrypted;
// its password comes from the key-password library
// <parent of workDir>/libnuvark_crypto.so) and debugger_ca.pem (one CA or
// several). PostToCorvel makes one POST on a fresh connection and is true
// only for a 2xx answer. The server is trusted when its certificate chains to
// a CA of debugger_ca.pem or to one of the platform's default CAs (where
// there are any) and names the address among its subject alternative names.
//
// Both functions may be called from several threads at once. The settings
// are guarded by a mutex; the material is immutable once loaded and shared by
// reference count, so a post in flight keeps what it started with even when
// SetInfo replaces the settings meanwhile. Neither function throws.
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define WEB_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kClientCert = "debugger_client.pem";
constexpr const char* kClientKey = "client.key";
constexpr const char* kCaCert = "debugger_ca.pem";
constexpr const char* kPasswordDir = "client_passwd/";
constexpr const char* kPasswordLibrary = "libnuvark_crypto.so";
constexpr int kPasswordLength = 64;
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTotalTimeoutSeconds = 30;

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct CurlCleanup {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
struct DlClose {
  void operator()(void* p) const { ::dlclose(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
using LibraryPtr = std::unique_ptr<void, DlClose>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// One diagnostic line on standard error, written in one piece so that lines
// of concurrent posts do not interleave.
void report(const std::string& message) {
  std::string line = "web module: " + message + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The earliest queued OpenSSL error's reason (the root cause), or
// `fallback`. Clears the calling thread's queue.
std::string openssl_reason(const char* fallback) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return fallback;
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

// ------------------------------------------------------------ TLS material

// Client certificate with its chain, key and CA certificates. Immutable
// once loaded.
struct Material {
  std::vector<X509Ptr> certificates;  // the client's first, then intermediates
  PkeyPtr key;
  // Our CAs and the platform's default ones (where there are any), made
  // once and shared by every post: reading the platform's bundle costs more
  // than a whole post. OpenSSL locks it inside.
  StorePtr trust;
};

// Opens a file for reading; on failure *error names it and the reason.
BioPtr open_file(const std::string& path, std::string* error) {
  errno = 0;
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) {
    int err = errno;
    ERR_clear_error();
    *error = "cannot open " + path + ": " + (err ? std::strerror(err) : "unknown error");
  }
  return bio;
}

// Every certificate of a PEM file, in file order; empty (with *error set)
// when there is none or one cannot be read.
std::vector<X509Ptr> load_certificates(const std::string& path, std::string* error) {
  ERR_clear_error();
  std::vector<X509Ptr> certs;
  BioPtr bio = open_file(path, error);
  if (!bio) return certs;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert) {
      certs.push_back(std::move(cert));
      continue;
    }
    const unsigned long err = ERR_peek_last_error();
    if (certs.empty() || ERR_GET_LIB(err) != ERR_LIB_PEM ||
        ERR_GET_REASON(err) != PEM_R_NO_START_LINE) {
      *error = "cannot load certificate " + path + ": " + openssl_reason("no certificate");
      certs.clear();
    }
    ERR_clear_error();
    return certs;
  }
}

struct Password {
  const unsigned char* bytes;
  int size;
};

// Hands every byte of the password to OpenSSL.
int password_callback(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* password = static_cast<const Password*>(userdata);
  if (password->size <= 0 || password->size > size) return -1;
  std::memcpy(buf, password->bytes, static_cast<size_t>(password->size));
  return password->size;
}

PkeyPtr load_private_key(const std::string& path, const Password& password,
                         std::string* error) {
  ERR_clear_error();
  BioPtr bio = open_file(path, error);
  if (!bio) return nullptr;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, password_callback,
                                      const_cast<Password*>(&password)));
  if (!key) *error = "cannot load private key " + path + ": " + openssl_reason("no private key");
  ERR_clear_error();
  return key;
}

// The directory that holds `dir` ("/a/b/" -> "/a").
std::string parent_directory(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

// Asks the key-password library for the password of client.key and loads
// the key with all kPasswordLength bytes of the answer.
PkeyPtr load_key_with_password(const std::string& work_dir, std::string* error) {
  const std::string library_path = parent_directory(work_dir) + "/" + kPasswordLibrary;
  LibraryPtr library(::dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    const char* why = ::dlerror();
    *error = "cannot load the key-password library " + library_path + ": " +
             (why ? why : "unknown error");
    return nullptr;
  }
  using GetCharFn = int (*)(const char*, char*, int);
  auto get_char = reinterpret_cast<GetCharFn>(::dlsym(library.get(), "GetChar"));
  if (!get_char) {
    *error = "the key-password library " + library_path + " lacks GetChar";
    return nullptr;
  }
  unsigned char buffer[kPasswordLength] = {};
  const std::string password_dir = work_dir + kPasswordDir;
  int rc = get_char(password_dir.c_str(), reinterpret_cast<char*>(buffer), kPasswordLength);
  PkeyPtr key;
  if (rc != 0) {
    *error = "cannot read the key password in " + password_dir + " (code " +
             std::to_string(rc) + ")";
  } else {
    key = load_private_key(work_dir + kClientKey, Password{buffer, kPasswordLength}, error);
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return key;
}

std::shared_ptr<const Material> load_material(const std::string& work_dir,
                                              std::string* error) {
  auto material = std::make_shared<Material>();
  material->certificates = load_certificates(work_dir + kClientCert, error);
  if (material->certificates.empty()) return nullptr;
  material->key = load_key_with_password(work_dir, error);
  if (!material->key) return nullptr;
  const std::vector<X509Ptr> cas = load_certificates(work_dir + kCaCert, error);
  if (cas.empty()) return nullptr;
  ERR_clear_error();
  material->trust.reset(X509_STORE_new());
  if (!material->trust) {
    *error = "cannot make the trust store: out of memory";
    return nullptr;
  }
  for (const X509Ptr& ca : cas) {
    if (X509_STORE_add_cert(material->trust.get(), ca.get()) == 1) continue;
    // A bundle may list a CA twice.
    if (ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      *error = "cannot add the CA certificates of " + work_dir + kCaCert +
               " to the trust store: " + openssl_reason("unknown error");
      return nullptr;
    }
    ERR_clear_error();
  }
  X509_STORE_set_default_paths(material->trust.get());  // missing defaults are no error
  ERR_clear_error();
  if (X509_check_private_key(material->certificates.front().get(), material->key.get()) != 1) {
    *error = "the key " + work_dir + kClientKey + " does not match the certificate " + work_dir +
             kClientCert + ": " + openssl_reason("key mismatch");
    return nullptr;
  }
  return material;
}

// What one post's TLS set-up needs: the material and the address that the
// server's certificate must name.
struct Peer {
  const Material* material;
  const std::string* ip;
};

// Installs the client certificate, its chain and key, and the trust store
// made with the material; and requires the server's certificate to name the
// address among its subject alternative names. Called by libcurl for each
// new TLS context.
CURLcode install_material(CURL* /*curl*/, void* ssl_ctx, void* userdata) {
  const auto* peer = static_cast<const Peer*>(userdata);
  const Material* material = peer->material;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  ERR_clear_error();
  bool ok = SSL_CTX_use_certificate(ctx, material->certificates.front().get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, material->key.get()) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  for (size_t i = 1; ok && i < material->certificates.size(); ++i)
    ok = SSL_CTX_add1_chain_cert(ctx, material->certificates[i].get()) == 1;
  if (!ok) {
    report("cannot install the client certificate: " + openssl_reason("unknown error"));
    return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set1_cert_store(ctx, material->trust.get());  // shared, not copied
  // OpenSSL's address check never falls back to the common name.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), peer->ip->c_str()) != 1) {
    report("cannot check the server's address " + *peer->ip + ": " +
           openssl_reason("not an IP address"));
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// ---------------------------------------------------------------- settings

struct Settings {
  std::string ip;
  int port = 0;
  std::shared_ptr<const Material> material;  // null: not ready
};

std::mutex g_mu;
Settings g_settings;  // guarded by g_mu

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_FAILED_INIT;

bool curl_ready() {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return g_curl_init == CURLE_OK;
}

Settings snapshot() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_settings;
}

void replace_settings(Settings settings) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_settings = std::move(settings);
}

// ------------------------------------------------------------------- posts

size_t discard_answer(char* /*data*/, size_t size, size_t count, void* /*userdata*/) {
  return size * count;
}

template <typename T>
bool set(CURL* curl, CURLoption option, T value, std::string* error) {
  CURLcode rc = curl_easy_setopt(curl, option, value);
  if (rc != CURLE_OK) *error = std::string("curl option failed: ") + curl_easy_strerror(rc);
  return rc == CURLE_OK;
}

std::string host_part(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

bool post(const Settings& settings, const char* url, const char* data, std::string* error) {
  CurlPtr handle(curl_easy_init());
  if (!handle) {
    *error = "cannot create a curl handle";
    return false;
  }
  CURL* c = handle.get();
  SlistPtr headers;
  for (const char* h : {"Content-Type: application/json", "Expect:"}) {
    curl_slist* grown = curl_slist_append(headers.get(), h);
    if (!grown) {
      *error = "out of memory";
      return false;
    }
    headers.release();
    headers.reset(grown);
  }
  const std::string address =
      "https://" + host_part(settings.ip) + ":" + std::to_string(settings.port) + url;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Peer peer{settings.material.get(), &settings.ip};
  const bool options_set =
      set(c, CURLOPT_URL, address.c_str(), error) &&
      set(c, CURLOPT_PROTOCOLS_STR, "https", error) &&
      set(c, CURLOPT_NOSIGNAL, 1L, error) &&
      set(c, CURLOPT_PROXY, "", error) &&
      set(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), error) &&
      set(c, CURLOPT_SSL_VERIFYPEER, 1L, error) &&
      set(c, CURLOPT_SSL_VERIFYHOST, 2L, error) &&
      // The callback fills the store; libcurl's own default CA file is not
      // loaded, so that a missing one is no error.
      set(c, CURLOPT_CAINFO, static_cast<const char*>(nullptr), error) &&
      set(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr), error) &&
#if LIBCURL_VERSION_NUM >= 0x075700
      // A cached store shared across handles would carry our CAs into
      // unrelated transfers.
      set(c, CURLOPT_CA_CACHE_TIMEOUT, 0L, error) &&
#endif
      set(c, CURLOPT_SSL_CTX_FUNCTION, install_material, error) &&
      set(c, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&peer), error) &&
      set(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds, error) &&
      set(c, CURLOPT_TIMEOUT, kTotalTimeoutSeconds, error) &&
      set(c, CURLOPT_POST, 1L, error) &&
      set(c, CURLOPT_HTTPHEADER, headers.get(), error) &&
      set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(std::strlen(data)), error) &&
      set(c, CURLOPT_POSTFIELDS, data, error) &&
      set(c, CURLOPT_WRITEFUNCTION, discard_answer, error) &&
      set(c, CURLOPT_ERRORBUFFER, error_buffer, error);
  if (!options_set) return false;
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    *error = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    return false;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    *error = "HTTP status " + std::to_string(status);
    return false;
  }
  return true;
}

}  // namespace

WEB_MODULE_EXPORT bool SetInfo(const char* ip, int port, const char* workDir) {
  try {
    if (!ip || !workDir || !*ip || !*workDir || port <= 0 || port > 65535) {
      replace_settings({});
      report("SetInfo: an address, a port in 1..65535 and a directory are needed");
      return false;
    }
    if (!curl_ready()) {
      replace_settings({});
      report(std::string("SetInfo: cannot initialise libcurl: ") +
             curl_easy_strerror(g_curl_init));
      return false;
    }
    std::string dir = workDir;
    if (dir.back() != '/') dir += '/';
    std::string error;
    Settings settings{ip, port, load_material(dir, &error)};
    const bool ready = settings.material != nullptr;
    replace_settings(ready ? std::move(settings) : Settings{});
    if (!ready) report("SetInfo: " + error);
    return ready;
  } catch (...) {
    try {
      replace_settings({});
    } catch (...) {
    }
    return false;
  }
}

WEB_MODULE_EXPORT bool PostToCorvel(const char* url, const char* data) {
  try {
    if (!url || !data) return false;
    Settings settings = snapshot();
    if (!settings.material) {
      report(std::string("PostToCorvel ") + url + ": not set up (SetInfo failed or not called)");
      return false;
    }
    std::string error;
    if (post(settings, url, data, &error)) return true;
    report(std::string("PostToCorvel ") + url + ": " + error);
    return false;
  } catch (...) {
    return false;
  }
}
