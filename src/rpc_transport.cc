// The transport half of the rpc_client unit, built into the module that the
// local master loads (see rpc_transport.h); its log lines name that unit.
#define AGENT_LOG_SOURCE "rpc_client.cc"

#include "rpc_transport.h"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <type_traits>
#include <vector>

#include "constant.h"
#include "log.h"
#include "utils.h"

namespace agent {
namespace {

// ---------------------------------------------------------------- handles

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct FileClose {
  void operator()(std::FILE* p) const { std::fclose(p); }
};
struct CurlCleanup {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
struct XmlDocFree {
  void operator()(xmlDoc* p) const { xmlFreeDoc(p); }
};
struct XmlParserCtxtFree {
  void operator()(xmlParserCtxt* p) const { xmlFreeParserCtxt(p); }
};
struct XmlFree {
  void operator()(xmlChar* p) const { xmlFree(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using FilePtr = std::unique_ptr<std::FILE, FileClose>;
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;
using XmlParserCtxtPtr = std::unique_ptr<xmlParserCtxt, XmlParserCtxtFree>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// -------------------------------------------------------------------- TLS

// The reason of the earliest queued OpenSSL error (the root cause), or
// `fallback` when the queue is empty. Clears the calling thread's queue.
std::string openssl_reason(const char* fallback) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return fallback;
  const char* reason = ERR_reason_error_string(first);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

// Opens a PEM file for reading; a file that cannot be opened throws with
// the system's reason.
BioPtr open_pem(const std::string& what, const std::string& path) {
  errno = 0;
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    int err = errno;
    throw TlsSetupError("cannot load TLS " + what + " " + path + ": " +
                        (err ? std::strerror(err) : "cannot open"));
  }
  BioPtr bio(BIO_new_fp(file.get(), BIO_CLOSE));
  if (!bio) throw TlsSetupError("cannot load TLS " + what + " " + path + ": out of memory");
  file.release();  // now owned by the BIO
  return bio;
}

// Every certificate of a PEM file, in file order (a CA bundle, or a
// certificate followed by its intermediates). A file without any, or with
// one that cannot be read, throws.
std::vector<X509Ptr> load_certificates(const std::string& what, const std::string& path) {
  ERR_clear_error();
  BioPtr bio = open_pem(what, path);
  std::vector<X509Ptr> certs;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert) {
      certs.push_back(std::move(cert));
      continue;
    }
    const unsigned long err = ERR_peek_last_error();
    if (!certs.empty() && ERR_GET_LIB(err) == ERR_LIB_PEM &&
        ERR_GET_REASON(err) == PEM_R_NO_START_LINE)
      break;  // the end of the file
    throw TlsSetupError("cannot load TLS " + what + " " + path + ": " +
                        openssl_reason("no certificate"));
  }
  ERR_clear_error();
  return certs;
}

// Hands the whole password, every byte of it, to OpenSSL. With no password
// an encrypted key is refused; an unencrypted one never asks.
int password_callback(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  if (password->empty() || password->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, password->data(), password->size());
  return static_cast<int>(password->size());
}

PkeyPtr load_private_key(const std::string& path, const std::string& password) {
  ERR_clear_error();
  BioPtr bio = open_pem("key", path);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, password_callback,
                                      const_cast<std::string*>(&password)));
  if (!key)
    throw TlsSetupError("cannot load TLS key " + path + ": " + openssl_reason("no private key"));
  ERR_clear_error();
  return key;
}

// The trust anchors of every connection: the CAs of debugger_ca.pem and the
// platform's default ones where they exist (a node image without a CA bundle
// still trusts debugger_ca.pem). Made once: reading the platform's bundle
// costs far more than a whole post.
StorePtr make_trust_store(const std::string& ca_path, const std::vector<X509Ptr>& cas) {
  ERR_clear_error();
  StorePtr store(X509_STORE_new());
  if (!store) throw TlsSetupError("cannot load TLS CA certificate " + ca_path + ": out of memory");
  for (const X509Ptr& ca : cas) {
    if (X509_STORE_add_cert(store.get(), ca.get()) == 1) continue;
    // A bundle may list a CA twice.
    if (ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
      throw TlsSetupError("cannot load TLS CA certificate " + ca_path + ": " +
                          openssl_reason("cannot add it to the trust store"));
    ERR_clear_error();
  }
  X509_STORE_set_default_paths(store.get());  // missing defaults are no error
  ERR_clear_error();
  return store;
}

// ------------------------------------------------------------------- curl

std::once_flag g_curl_init_once;

void init_curl_once() {
  std::call_once(g_curl_init_once, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) LOG_ERROR("Failed to initialise libcurl. details: %s", curl_easy_strerror(rc));
  });
}

// The TLS sessions that servers gave this context's connections, kept by
// libcurl (one per server) so that the next connection to the same server
// resumes its session instead of making a full handshake. Connections on
// several threads use it at once; libcurl takes these locks around it.
class SessionShare {
 public:
  SessionShare() : share_(curl_share_init()) {
    if (!share_) return;
    if (curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;  // posts still work, each with a full handshake
    }
  }
  ~SessionShare() {
    if (share_) curl_share_cleanup(share_);
  }
  SessionShare(const SessionShare&) = delete;
  SessionShare& operator=(const SessionShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SessionShare*>(self)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SessionShare*>(self)->locks_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    return data >= 0 && data < CURL_LOCK_DATA_LAST ? static_cast<size_t>(data) : 0;
  }

  CURLSH* share_;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// Larger answers are refused; a methodResponse is a few hundred bytes.
constexpr size_t kMaxResponseBytes = 16u << 20;

size_t write_callback(char* data, size_t size, size_t count, void* userdata) {
  auto* out = static_cast<std::string*>(userdata);
  size_t n = size * count;
  if (out->size() + n > kMaxResponseBytes) return 0;  // aborts the transfer
  out->append(data, n);
  return n;
}

CURLcode ssl_ctx_callback(CURL* /*curl*/, void* ssl_ctx, void* userdata) {
  const auto* connection = static_cast<const DevHTTPSConnection*>(userdata);
  return connection->context().apply(ssl_ctx, connection->address()) ? CURLE_OK
                                                                      : CURLE_SSL_CERTPROBLEM;
}

template <typename T>
void setopt(CURL* curl, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(curl, option, value);
  if (rc != CURLE_OK)
    throw std::runtime_error(std::string("curl option failed: ") + curl_easy_strerror(rc));
}

// ---------------------------------------------------------------- XML-RPC

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

bool named(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The element children of `node`, in order.
std::vector<xmlNode*> elements(const xmlNode* node) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = node ? node->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  return out;
}

std::string text_of(const xmlNode* node) {
  XmlCharPtr content(xmlNodeGetContent(node));
  return content ? std::string(reinterpret_cast<const char*>(content.get())) : std::string();
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Truth of one <value> element as the server's language sees it. False with
// *error for a value it could not have sent.
bool value_truth(const xmlNode* value, bool* truth, std::string* error) {
  std::vector<xmlNode*> kids = elements(value);
  if (kids.empty()) {  // bare text is a string
    *truth = !text_of(value).empty();
    return true;
  }
  if (kids.size() != 1) {
    *error = "value holds more than one element";
    return false;
  }
  const xmlNode* typed = kids.front();
  const std::string type = reinterpret_cast<const char*>(typed->name);
  const std::string text = text_of(typed);
  if (type == "boolean") {
    std::string t = trimmed(text);
    if (t != "0" && t != "1") {
      *error = "bad boolean value '" + escape_bytes(text) + "'";
      return false;
    }
    *truth = t == "1";
    return true;
  }
  if (type == "int" || type == "i4" || type == "i8") {
    std::string t = trimmed(text);
    size_t digits = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool ok = t.size() > digits;
    bool nonzero = false;
    for (size_t i = digits; ok && i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') ok = false;
      if (t[i] != '0') nonzero = true;
    }
    if (!ok) {
      *error = "bad integer value '" + escape_bytes(text) + "'";
      return false;
    }
    *truth = nonzero;
    return true;
  }
  if (type == "double") {
    std::string t = trimmed(text);
    char* end = nullptr;
    double d = t.empty() ? 0.0 : std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size()) {
      *error = "bad double value '" + escape_bytes(text) + "'";
      return false;
    }
    *truth = d != 0.0;
    return true;
  }
  if (type == "string") {
    *truth = !text.empty();
    return true;
  }
  if (type == "base64") {
    *truth = !trimmed(text).empty();
    return true;
  }
  if (type == "dateTime.iso8601") {
    *truth = true;
    return true;
  }
  if (type == "array") {
    std::vector<xmlNode*> data = elements(typed);
    if (data.size() != 1 || !named(data.front(), "data")) {
      *error = "array without data";
      return false;
    }
    bool any = false;
    for (const xmlNode* v : elements(data.front())) any = any || named(v, "value");
    *truth = any;
    return true;
  }
  if (type == "struct") {
    bool any = false;
    for (const xmlNode* m : elements(typed)) any = any || named(m, "member");
    *truth = any;
    return true;
  }
  if (type == "nil") {
    *truth = false;
    return true;
  }
  *error = "unknown value type '" + escape_bytes(type) + "'";
  return false;
}

// "fault <faultCode>: <faultString>" from <fault><value><struct>.
std::string describe_fault(const xmlNode* fault) {
  std::string code = "?", message;
  std::vector<xmlNode*> kids = elements(fault);
  if (kids.size() == 1 && named(kids.front(), "value")) {
    std::vector<xmlNode*> inner = elements(kids.front());
    if (inner.size() == 1 && named(inner.front(), "struct")) {
      for (const xmlNode* member : elements(inner.front())) {
        if (!named(member, "member")) continue;
        std::string name;
        const xmlNode* value = nullptr;
        for (xmlNode* part : elements(member)) {
          if (named(part, "name")) name = trimmed(text_of(part));
          if (named(part, "value")) value = part;
        }
        if (!value) continue;
        if (name == "faultCode") code = trimmed(text_of(value));
        if (name == "faultString") message = text_of(value);
      }
    }
  }
  return "fault " + escape_bytes(code) + ": " + escape_bytes(message);
}

// libxml2 sets up its global state on first use, and that set-up is not
// safe against two threads at once (the main thread's report and a
// reporter's post): it runs once, before either builds or parses a document.
std::once_flag g_xml_init_once;
void init_libxml() {
  std::call_once(g_xml_init_once, [] { xmlInitParser(); });
}

// Keeps libxml2 from printing parse errors; they are read back from the
// parser context instead.
void quiet_structured_error(void* /*ctx*/, xmlErrorPtr /*error*/) {}

}  // namespace

// ---------------------------------------------------------------- TlsContext

struct TlsContext::Impl {
  X509Ptr certificate;
  std::vector<X509Ptr> chain;  // intermediates sent after the certificate
  PkeyPtr key;
  StorePtr trust;  // shared by every connection; OpenSSL locks it inside
  std::unique_ptr<SessionShare> sessions;
};

TlsContext::TlsContext(const std::string& cert_dir, const std::string& key_password)
    : impl_(std::make_unique<Impl>()) {
  std::vector<X509Ptr> client =
      load_certificates("certificate", join_path(cert_dir, AgentConstants::CLIENT_PEM));
  impl_->certificate = std::move(client.front());
  impl_->chain.assign(std::make_move_iterator(client.begin() + 1),
                      std::make_move_iterator(client.end()));
  impl_->key = load_private_key(join_path(cert_dir, AgentConstants::CLIENT_KEY), key_password);
  const std::string ca_path = join_path(cert_dir, AgentConstants::CA_PEM);
  impl_->trust = make_trust_store(ca_path, load_certificates("CA certificate", ca_path));
  init_curl_once();
  impl_->sessions = std::make_unique<SessionShare>();
}

void* TlsContext::sessions() const { return impl_->sessions->get(); }

TlsContext::~TlsContext() = default;

bool TlsContext::apply(void* ssl_ctx, const std::string& address) const {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  ERR_clear_error();
  bool ok = SSL_CTX_use_certificate(ctx, impl_->certificate.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, impl_->key.get()) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  for (const X509Ptr& cert : impl_->chain)
    ok = ok && SSL_CTX_add1_chain_cert(ctx, cert.get()) == 1;
  if (!ok) {
    LOG_ERROR("Failed to install the client certificate. details: %s",
              openssl_reason("unknown error").c_str());
    return false;
  }
  // The trust store made with the context, shared rather than copied.
  SSL_CTX_set1_cert_store(ctx, impl_->trust.get());
  // The server's certificate must name the address among its subject
  // alternative names; OpenSSL never falls back to the common name here.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), address.c_str()) != 1) {
    LOG_ERROR("Failed to set the expected server address %s. details: %s", address.c_str(),
              openssl_reason("not an IP address").c_str());
    return false;
  }
  return true;
}

// ------------------------------------------------------- DevHTTPSConnection

DevHTTPSConnection::DevHTTPSConnection(std::string host, const TlsContext& context,
                                       const RpcTimeouts& timeouts)
    : host_(std::move(host)),
      address_(host_.substr(0, host_.rfind(':'))),
      context_(context),
      curl_(nullptr) {
  init_curl_once();
  CurlPtr curl(curl_easy_init());
  if (!curl) throw std::runtime_error("cannot create a libcurl handle");
  CURL* c = curl.get();
  setopt(c, CURLOPT_NOSIGNAL, 1L);
  setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  setopt(c, CURLOPT_PROXY, "");
  setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The callback puts in the context's trust store: our CAs and the
  // platform's defaults. libcurl's own default CA file is not loaded, so
  // that a missing one is no error, and libcurl keeps no cached store.
  setopt(c, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  setopt(c, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
  setopt(c, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  if (CURLSH* share = static_cast<CURLSH*>(context.sessions())) setopt(c, CURLOPT_SHARE, share);
  setopt(c, CURLOPT_FORBID_REUSE, 1L);
  setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  setopt(c, CURLOPT_CONNECTTIMEOUT, timeouts.connect_s);
  setopt(c, CURLOPT_TIMEOUT, timeouts.total_s);
  setopt(c, CURLOPT_POST, 1L);
  setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
  curl_ = curl.release();
}

DevHTTPSConnection::~DevHTTPSConnection() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

bool DevHTTPSConnection::post(const std::string& path, const std::string& content_type,
                              const std::string& body, long* status, std::string* response,
                              std::string* error) {
  CURL* c = static_cast<CURL*>(curl_);
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string received;
  SlistPtr headers;
  try {
    for (const std::string& h : {"Content-Type: " + content_type, std::string("Expect:")}) {
      curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
      if (!grown) throw std::runtime_error("out of memory");
      headers.release();
      headers.reset(grown);
    }
    const std::string url = "https://" + host_ + path;
    setopt(c, CURLOPT_URL, url.c_str());
    setopt(c, CURLOPT_HTTPHEADER, headers.get());
    setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    setopt(c, CURLOPT_POSTFIELDS, body.data());
    setopt(c, CURLOPT_WRITEDATA, &received);
    setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  CURLcode rc = curl_easy_perform(c);
  // Nothing may point at this frame's storage once post returns.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  if (rc != CURLE_OK) {
    *error = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    return false;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  *status = code;
  *response = std::move(received);
  return true;
}

// -------------------------------------------------------------- DevTransport

DevHTTPSConnection& DevTransport::make_connection(const std::string& host) {
  if (connection_ && connection_->host() == host) return *connection_;
  auto fresh = std::make_unique<DevHTTPSConnection>(host, context_, timeouts_);
  connection_ = std::move(fresh);
  return *connection_;
}

// ------------------------------------------------------------------ XML-RPC

std::string xmlrpc_request(const std::string& method, const std::string& param1,
                           const std::string& param2) {
  init_libxml();
  XmlDocPtr doc(xmlNewDoc(X("1.0")));
  if (!doc) throw std::bad_alloc();
  xmlNode* root = xmlNewNode(nullptr, X("methodCall"));
  if (!root) throw std::bad_alloc();
  xmlDocSetRootElement(doc.get(), root);
  // xmlNewTextChild escapes its content.
  if (!xmlNewTextChild(root, nullptr, X("methodName"), X(method.c_str()))) throw std::bad_alloc();
  xmlNode* params = xmlNewChild(root, nullptr, X("params"), nullptr);
  if (!params) throw std::bad_alloc();
  for (const std::string* p : {&param1, &param2}) {
    xmlNode* param = xmlNewChild(params, nullptr, X("param"), nullptr);
    xmlNode* value = param ? xmlNewChild(param, nullptr, X("value"), nullptr) : nullptr;
    if (!value || !xmlNewTextChild(value, nullptr, X("string"), X(p->c_str())))
      throw std::bad_alloc();
  }
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc.get(), &mem, &size, "UTF-8");
  XmlCharPtr text(mem);
  if (!text || size < 0) throw std::runtime_error("cannot serialise the XML-RPC request");
  return std::string(reinterpret_cast<const char*>(text.get()), static_cast<size_t>(size));
}

bool xmlrpc_parse_response(const std::string& document, bool* truth, std::string* error) {
  init_libxml();
  *truth = false;
  error->clear();
  if (document.size() > static_cast<size_t>(INT32_MAX)) {
    *error = "response too large";
    return false;
  }
  XmlParserCtxtPtr ctxt(xmlNewParserCtxt());
  if (!ctxt) {
    *error = "out of memory";
    return false;
  }
  if (ctxt->sax) ctxt->sax->serror = quiet_structured_error;
  // No entity substitution, no DTD loading, no network.
  XmlDocPtr doc(xmlCtxtReadMemory(ctxt.get(), document.data(), static_cast<int>(document.size()),
                                  nullptr, nullptr, XML_PARSE_NONET));
  if (!doc) {
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    *error = std::string("malformed response: ") +
             ((e && e->message) ? trimmed(e->message) : std::string("not XML"));
    return false;
  }
  if (doc->intSubset || doc->extSubset) {
    *error = "malformed response: document type declarations are not accepted";
    return false;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!named(root, "methodResponse")) {
    *error = "malformed response: root is not methodResponse";
    return false;
  }
  std::vector<xmlNode*> kids = elements(root);
  if (kids.size() != 1) {
    *error = "malformed response: expected params or fault";
    return false;
  }
  if (named(kids.front(), "fault")) {
    *error = describe_fault(kids.front());
    return false;
  }
  if (!named(kids.front(), "params")) {
    *error = "malformed response: expected params or fault";
    return false;
  }
  std::vector<xmlNode*> params = elements(kids.front());
  if (params.size() != 1 || !named(params.front(), "param")) {
    *error = "malformed response: expected one param";
    return false;
  }
  std::vector<xmlNode*> values = elements(params.front());
  if (values.size() != 1 || !named(values.front(), "value")) {
    *error = "malformed response: param without value";
    return false;
  }
  std::string why;
  if (!value_truth(values.front(), truth, &why)) {
    *truth = false;
    *error = "malformed response: " + why;
    return false;
  }
  return true;
}

// ------------------------------------------------------------ the module

namespace {

class TlsRpcTransport final : public RpcTransport {
 public:
  TlsRpcTransport(const std::string& cert_dir, const std::string& key_password,
                  const RpcTimeouts& timeouts)
      : context_(cert_dir, key_password), timeouts_(timeouts) {}

  bool call(const std::string& host, const std::string& func, const std::string& text,
            bool* truth, std::string* error) const override {
    *truth = false;
    try {
      // A transport, and with it a connection, of its own for each call.
      DevTransport transport(context_, timeouts_);
      DevHTTPSConnection& connection = transport.make_connection(host);
      long status = 0;
      std::string response;
      if (!connection.post("/RPC2", "text/xml", xmlrpc_request("corvel", func, text), &status,
                           &response, error))
        return false;
      if (status != 200) {
        *error = "HTTP status " + std::to_string(status);
        return false;
      }
      return xmlrpc_parse_response(response, truth, error);
    } catch (const std::exception& e) {
      *error = e.what();
    } catch (...) {
      *error = "unknown error";
    }
    return false;
  }

 private:
  const TlsContext context_;
  const RpcTimeouts timeouts_;
};

}  // namespace
}  // namespace agent

// The only symbol the module exports (see rpc_transport.map).
extern "C" __attribute__((visibility("default"))) agent::RpcTransport* agent_rpc_transport_v1(
    const std::string& cert_dir, const std::string& key_password,
    const agent::RpcTimeouts& timeouts, std::string* error) {
  static_assert(std::is_same_v<decltype(&agent_rpc_transport_v1), agent::RpcTransportEntry>);
  try {
    return new agent::TlsRpcTransport(cert_dir, key_password, timeouts);
  } catch (const std::exception& e) {
    *error = e.what();
  } catch (...) {
    *error = "unknown error";
  }
  return nullptr;
}
