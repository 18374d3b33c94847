/*
 * Decodes posts from agents, sent either as XML-RPC calls to /RPC2 or as JSON bodies on three REST
 * paths, and installs the routes that hand each decoded Post to a sink. decode_rpc parses the XML
 * with libxml2, checks the methodCall shape and takes two string parameters: a function name and a
 * JSON text. It passes them to decode_payload, which decode_rest calls directly with the body.
 * decode_payload checks the JSON for each function and builds RankInfo, GroupInfo or DeadlockInfo.
 * The XML-RPC route always answers in XML-RPC, with a success or a fault, while the REST routes
 * answer in JSON with 200, 400, 503 or 405.
 */
#include "ingest.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "http_server.h"

namespace corvel {
namespace {

using Json = nlohmann::ordered_json;

// Deeper JSON than any payload has is refused before it is parsed.
constexpr int MAX_JSON_DEPTH = 16;
// The largest signed 32-bit value; a pid outside 1..MAX_PID is refused.
constexpr int64_t MAX_PID = 0x7fffffff;

// Deleters let unique_ptr free the libxml2 document and parser context on every early return of
// decode_rpc.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// Discards libxml2's structured error reports so that malformed bodies print nothing; decode_rpc
// still reads the error through xmlCtxtGetLastError.
void quiet(void*, xmlError*) {}

// Accepts a null node and returns false for it, so the result of xmlDocGetRootElement can be
// passed straight in.
bool named(const xmlNode* n, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

// Element children; false when non-blank text stands between them.
bool elements(const xmlNode* parent, std::vector<const xmlNode*>* out) {
  out->clear();
  for (const xmlNode* c = parent->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      out->push_back(c);
    } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      // Whitespace between elements is allowed, and so are comments.
      if (!xmlIsBlankNode(const_cast<xmlNode*>(c))) return false;
    } else if (c->type != XML_COMMENT_NODE) {
      // Processing instructions, entity references and any other node kind make the shape invalid.
      return false;
    }
  }
  return true;
}

// Joins only the direct text and CDATA children. Text inside child elements is dropped, so
// "a<!--x-->b" gives "ab".
std::string text_of(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      out += reinterpret_cast<const char*>(c->content);
  return out;
}

// A <value> holding a string: <value><string>t</string></value>, or bare
// text, which XML-RPC also reads as a string.
bool string_value(const xmlNode* value, std::string* out) {
  // A value with no element children is bare text, and an empty <value/> yields "".
  bool has_elements = false;
  for (const xmlNode* c = value->children; c; c = c->next)
    has_elements = has_elements || c->type == XML_ELEMENT_NODE;
  if (!has_elements) {
    *out = text_of(value);
    return true;
  }
  std::vector<const xmlNode*> kids;
  if (!elements(value, &kids)) return false;  // text mixed with elements
  if (kids.size() != 1 || !named(kids[0], "string")) return false;
  // The <string> may hold only text, CDATA or comments; any nested element refuses the whole
  // value.
  for (const xmlNode* c = kids[0]->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return false;
  *out = text_of(kids[0]);
  return true;
}

// Deepest nesting of arrays and objects in a JSON text (strings skipped).
int nesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  // A plain character scan, not a parse. For {"a":["]["]} it gives 2 because brackets inside
  // strings are skipped. Stray closers can drive depth negative; the parser then rejects the text.
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

bool parse_json(std::string_view text, Json* out, std::string* error) {
  // The depth check runs on the raw text, so over-deep input is refused without building its tree.
  if (nesting(text) > MAX_JSON_DEPTH) {
    *error = "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    return false;
  }
  try {
    *out = Json::parse(text.begin(), text.end());
    return true;
  } catch (const Json::exception& e) {
    *error = std::string("malformed JSON: ") + e.what();
    return false;
  }
}

std::string type_of(const Json& j) {
  if (j.is_number_integer()) return "integer";
  return j.type_name();
}

// A flat object of text values, as trace and deadlock records are.
bool fields_of(const Json& j, const std::string& what, Fields* out, std::string* error) {
  // Every value must be a string. Fields keep document order because Json is ordered_json, and on
  // the first non-string value the function stops with the key named.
  if (!j.is_object()) {
    *error = what + " is " + type_of(j) + ", not an object";
    return false;
  }
  out->clear();
  out->reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) {
      *error = what + " field \"" + it.key() + "\" is " + type_of(it.value()) + ", not a string";
      return false;
    }
    out->emplace_back(it.key(), it.value().get<std::string>());
  }
  return true;
}

// Floats such as 1.0 fail is_number_integer. Unsigned values are compared with hi before
// conversion, so 2^63 is refused instead of wrapping negative. This assumes hi is non-negative.
bool integer_in(const Json& j, int64_t lo, int64_t hi, int64_t* out) {
  if (!j.is_number_integer()) return false;
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return false;
    *out = static_cast<int64_t>(u);
  } else {
    *out = j.get<int64_t>();
  }
  return *out >= lo && *out <= hi;
}

// Callers check that j is an object first. The name must be a string that passes valid_task_name.
bool task_of(const Json& j, std::string* task, std::string* error) {
  auto it = j.find("task_name");
  if (it == j.end()) {
    *error = "task_name is missing";
    return false;
  }
  if (!it->is_string() || !valid_task_name(it->get<std::string>())) {
    *error = "task_name is not a valid task name";
    return false;
  }
  *task = it->get<std::string>();
  return true;
}

bool rank_entry(const Json& j, size_t index, RankEntry* out, std::string* error) {
  const std::string where = "rank_info_list[" + std::to_string(index) + "]";
  if (!j.is_object()) {
    *error = where + " is " + type_of(j) + ", not an object";
    return false;
  }
  // All five keys must be present, even when their value is null. The const operator[] lookups
  // below rely on this loop, because reading a missing key that way is not allowed.
  for (const char* key : {"port", "rank", "pid", "status", "msg"}) {
    if (!j.contains(key)) {
      *error = where + " has no \"" + key + "\"";
      return false;
    }
  }
  int64_t v = 0;
  const Json& status = j["status"];
  // Status is read first because it decides, at the end, whether rank and port are required.
  if (!integer_in(status, 1, 2, &v)) {
    *error = where + ".status must be 1 or 2";
    return false;
  }
  out->status = static_cast<int>(v);
  const Json& rank = j["rank"];
  if (rank.is_null()) {
    out->rank.reset();
  } else if (integer_in(rank, 0, 0x7fffffff, &v)) {
    out->rank = static_cast<int>(v);
  } else {
    *error = where + ".rank must be a non-negative integer or null";
    return false;
  }
  if (!integer_in(j["pid"], 1, MAX_PID, &out->pid)) {
    *error = where + ".pid must be a positive integer";
    return false;
  }
  const Json& port = j["port"];
  if (integer_in(port, 1, 65535, &v)) {
    out->port = static_cast<int>(v);
  } else if (port.is_null() || (port.is_string() && port.get<std::string>().empty())) {
    out->port.reset();
  } else {
    *error = where + ".port must be a port number, \"\" or null";
    return false;
  }
  if (!j["msg"].is_string()) {
    *error = where + ".msg must be a string";
    return false;
  }
  out->msg = j["msg"].get<std::string>();
  // For example, status 1 with rank null is refused here.
  if (out->status == 1 && (!out->port || !out->rank)) {
    *error = where + ": status 1 needs a rank and a port";
    return false;
  }
  // A status 2 entry keeps no port, even when a valid one was sent.
  if (out->status == 2) out->port.reset();
  return true;
}

// Builds a result that holds only a fault code and a message, with no post.
Decoded failed(int fault, std::string error) {
  Decoded d;
  d.fault = fault;
  d.error = std::move(error);
  return d;
}

// Escapes the three characters that matter in element content; quotes are left alone because
// output only ever goes inside elements. Bytes of 0x80 and above pass unchanged, so UTF-8 text
// survives.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default:
        // XML 1.0 admits no control characters but tab, LF and CR.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          out += ' ';
        else
          out += c;
    }
  }
  return out;
}

}  // namespace

// A linear search where the first matching key wins; returns null when the key is absent.
const std::string* field(const Fields& fields, const std::string& key) {
  for (const auto& [k, v] : fields)
    if (k == key) return &v;
  return nullptr;
}

void init_ingest() { xmlInitParser(); }

// Only these three exact spellings map to a Function; anything else, including a different case,
// gives nullopt.
std::optional<Function> function_from_name(std::string_view name) {
  if (name == "rank_info") return Function::rank_info;
  if (name == "group_info") return Function::group_info;
  if (name == "deadlock") return Function::deadlock;
  return std::nullopt;
}

const char* rest_path(Function f) {
  switch (f) {
    case Function::rank_info:
      return "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";
    case Function::group_info:
      return "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/";
    case Function::deadlock:
      return "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/deadlock/";
  }
  // Reached only for a value outside the enum, for which the result is an empty path.
  return "";
}

// Accepts 1 to 64 characters from letters, digits and _+-(). that do not start with a dot, so
// "job(1).x" passes and ".x" or "a/b" do not.
bool valid_task_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '+' || c == '-' || c == '(' || c == ')' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Sets post->payload only on success. On failure it returns false with *error set and leaves the
// payload untouched.
bool decode_payload(Function f, std::string_view json_text, Post* post, std::string* error) {
  Json j;
  if (!parse_json(json_text, &j, error)) return false;
  switch (f) {
    case Function::rank_info: {
      if (!j.is_object()) {
        *error = "rank info is " + type_of(j) + ", not an object";
        return false;
      }
      RankInfo info;
      if (!task_of(j, &info.task, error)) return false;
      auto list = j.find("rank_info_list");
      if (list == j.end() || !list->is_array()) {
        *error = "rank_info_list must be an array";
        return false;
      }
      // Entries are sized first and filled in place. The first bad entry stops decoding, and the
      // error names its index.
      info.entries.resize(list->size());
      for (size_t i = 0; i < list->size(); ++i)
        if (!rank_entry((*list)[i], i, &info.entries[i], error)) return false;
      post->payload = std::move(info);
      return true;
    }
    case Function::group_info: {
      if (!j.is_object()) {
        *error = "group info is " + type_of(j) + ", not an object";
        return false;
      }
      GroupInfo info;
      if (!task_of(j, &info.task, error)) return false;
      auto list = j.find("group_info_list");
      if (list == j.end()) {
        *error = "group_info_list is missing";
        return false;
      }
      // An empty string still yields a GroupInfo holding the task name and no traces.
      if (list->is_string() && list->get<std::string>().empty()) {
        // The agents' probe: nothing to keep.
      } else if (list->is_array()) {
        info.traces.resize(list->size());
        for (size_t i = 0; i < list->size(); ++i)
          if (!fields_of((*list)[i], "group_info_list[" + std::to_string(i) + "]",
                         &info.traces[i], error))
            return false;
      } else {
        *error = "group_info_list must be an array or \"\"";
        return false;
      }
      post->payload = std::move(info);
      return true;
    }
    case Function::deadlock: {
      if (!j.is_array()) {
        *error = "deadlock info is " + type_of(j) + ", not an array";
        return false;
      }
      DeadlockInfo info;
      // Deadlock posts are a bare top-level array and carry no task name.
      info.records.resize(j.size());
      for (size_t i = 0; i < j.size(); ++i)
        if (!fields_of(j[i], "deadlock[" + std::to_string(i) + "]", &info.records[i], error))
          return false;
      post->payload = std::move(info);
      return true;
    }
  }
  *error = "unknown function";
  return false;
}

Decoded decode_rpc(std::string_view body, const std::string& node, double now) {
  // xmlCtxtReadMemory takes an int length, so larger bodies are refused before the cast below.
  if (body.size() > static_cast<size_t>(INT32_MAX)) return failed(FAULT_PARSE, "too large");
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return failed(FAULT_INTERNAL, "out of memory");
  if (ctxt->sax) ctxt->sax->serror = quiet;
  // No entity substitution, no DTD loading, no network.
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlCtxtReadMemory(ctxt.get(), body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    // The message is trimmed of trailing newlines and spaces, so the fault string stays on one
    // line.
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    std::string why = (e && e->message) ? e->message : "not XML";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return failed(FAULT_PARSE, "malformed XML: " + why);
  }
  // Any DOCTYPE is refused, internal or external, even in a well-formed document.
  if (doc->intSubset || doc->extSubset)
    return failed(FAULT_INVALID_REQUEST, "document type declarations are not accepted");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!named(root, "methodCall")) return failed(FAULT_INVALID_REQUEST, "not a methodCall");
  std::vector<const xmlNode*> kids;
  // The methodName must come first and params is optional, with nothing else in the methodCall. A
  // missing params falls to the two-parameter check below.
  if (!elements(root, &kids) || kids.empty() || !named(kids[0], "methodName") ||
      kids.size() > 2 || (kids.size() == 2 && !named(kids[1], "params")))
    return failed(FAULT_INVALID_REQUEST, "a methodCall holds a methodName and params");
  const std::string method = text_of(kids[0]);
  // The name is compared exactly, so surrounding whitespace such as " corvel " makes it unknown.
  if (method != "corvel") return failed(FAULT_NO_METHOD, "unknown method '" + method + "'");
  std::vector<const xmlNode*> params;
  if (kids.size() < 2 || !elements(kids[1], &params) || params.size() != 2)
    return failed(FAULT_INVALID_PARAMS, "corvel takes two string parameters");
  std::string texts[2];
  for (size_t i = 0; i < 2; ++i) {
    std::vector<const xmlNode*> values;
    if (!named(params[i], "param") || !elements(params[i], &values) || values.size() != 1 ||
        !named(values[0], "value") || !string_value(values[0], &texts[i]))
      return failed(FAULT_INVALID_PARAMS, "corvel takes two string parameters");
  }
  // The first parameter names the function and the second is its JSON text.
  auto f = function_from_name(texts[0]);
  if (!f) return failed(FAULT_INVALID_PARAMS, "unknown function '" + texts[0] + "'");
  Decoded d;
  d.post.emplace();
  d.post->node = node;
  d.post->received = now;
  // The post is built first so that decode_payload fills it in place. On failure it is reset, so
  // the result holds either a post or a fault, never both.
  if (!decode_payload(*f, texts[1], &*d.post, &d.error)) {
    d.post.reset();
    d.fault = FAULT_INVALID_PARAMS;
  }
  return d;
}

// The same as the end of decode_rpc, without the XML layer: the body is the JSON text itself.
Decoded decode_rest(Function f, std::string_view body, const std::string& node, double now) {
  Decoded d;
  d.post.emplace();
  d.post->node = node;
  d.post->received = now;
  if (!decode_payload(f, body, &*d.post, &d.error)) {
    d.post.reset();
    d.fault = FAULT_INVALID_PARAMS;
  }
  return d;
}

std::string rpc_success() {
  return "<?xml version=\"1.0\"?>\n<methodResponse><params><param><value><boolean>1</boolean>"
         "</value></param></params></methodResponse>\n";
}

// faultString is escaped because messages can echo text taken from the request, such as method or
// function names.
std::string rpc_fault(int code, const std::string& message) {
  return "<?xml version=\"1.0\"?>\n<methodResponse><fault><value><struct>"
         "<member><name>faultCode</name><value><int>" +
         std::to_string(code) +
         "</int></value></member>"
         "<member><name>faultString</name><value><string>" +
         xml_escape(message) +
         "</string></value></member>"
         "</struct></value></fault></methodResponse>\n";
}

}  // namespace corvel

// ------------------------------------------------------------------ routes

namespace corvel {
namespace {

// Wall-clock seconds since the epoch, with the fraction kept, stamped on each post as its receive
// time.
double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string json_message(const char* key, const std::string& text) {
  nlohmann::json j;
  j[key] = text;
  // error_handler_t::replace swaps invalid UTF-8 in the text for a replacement character instead
  // of throwing, since error texts may echo request bytes.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string route_of(const char* path) {
  // Routes are regular expressions: the dot of "v1.0" must match itself.
  std::string out;
  for (const char* p = path; *p; ++p) {
    if (*p == '.') out += '\\';
    out += *p;
  }
  // "/a/v1.0/b/" becomes "/a/v1\.0/b/?", which matches the path with or without its final slash.
  if (!out.empty() && out.back() == '/') out += '?';
  return out;
}

}  // namespace

void install_agent_routes(httplib::Server& server, PostSink sink) {
  // This route always answers 200 with XML-RPC content. Decode errors become faults, and a sink
  // failure becomes FAULT_INTERNAL.
  server.Post("/RPC2", [sink](const httplib::Request& req, httplib::Response& res) {
    Decoded d = decode_rpc(req.body, plain_address(req.remote_addr), now_epoch());
    std::string error;
    // The sink is called only for a decoded post, and its error text goes into the fault.
    if (d.post && !sink(*d.post, &error)) {
      d.fault = FAULT_INTERNAL;
      d.error = "cannot keep the post: " + error;
      d.post.reset();
    }
    res.set_content(d.post ? rpc_success() : rpc_fault(d.fault, d.error), "text/xml");
  });
  for (Function f : {Function::rank_info, Function::group_info, Function::deadlock}) {
    const std::string route = route_of(rest_path(f));
    server.Post(route, [sink, f](const httplib::Request& req, httplib::Response& res) {
      Decoded d = decode_rest(f, req.body, plain_address(req.remote_addr), now_epoch());
      std::string error;
      // A decode error gives 400 and a sink failure gives 503, each with a JSON error body.
      if (!d.post) {
        res.status = 400;
        res.set_content(json_message("error", d.error), "application/json");
      } else if (!sink(*d.post, &error)) {
        res.status = 503;
        res.set_content(json_message("error", "cannot keep the post: " + error),
                        "application/json");
      } else {
        res.set_content("{\"status\": \"ok\"}", "application/json");
      }
    });
    // The other methods on each REST path get 405 with an Allow header instead of a 404.
    auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
      res.status = 405;
      res.set_header("Allow", "POST");
      res.set_content(json_message("error", "only POST is allowed here"), "application/json");
    };
    server.Get(route, not_allowed);
    server.Put(route, not_allowed);
    server.Delete(route, not_allowed);
    server.Patch(route, not_allowed);
  }
  server.Get("/RPC2", [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "POST");
    res.set_content("only POST is allowed here\n", "text/plain");
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // A body that a handler already wrote, such as a 405 or 503 reply, is kept as is; otherwise a
    // JSON reason is chosen from the status.
    if (!res.body.empty()) return;
    const char* why = res.status == 404   ? "no such endpoint"
                      : res.status == 413 ? "the body is larger than the service accepts"
                      : res.status == 400 ? "malformed request"
                                          : "request refused";
    res.set_content(json_message("error", why), "application/json");
  });
}

}  // namespace corvel
