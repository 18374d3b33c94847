/*
 * Turns the store's task views and hang reports into JSON and installs the page and its API on an
 * httplib server. A pre-routing handler checks the access token before any route runs, and only
 * requests that pass reach the routes. Page files come from the embedded asset table. The API
 * routes read `service` and `ranks`, which are captured by reference or pointer, so both must
 * outlive the server. Hang reports are made one at a time, and the last one of each task is kept
 * in an object shared by the POST and GET routes.
 */
#include "web.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "http_server.h"
#include "log.h"

namespace corvel {

// The page's files, embedded at build time (web_assets.cc).
struct Asset {
  // Matched exactly against the requested file name by asset().
  const char* name;
  const unsigned char* data;
  // Byte length of `data`; serve_asset passes it explicitly, so the content need not end in a NUL.
  size_t size;
};
extern const Asset WEB_ASSETS[];
extern const size_t WEB_ASSET_COUNT;

namespace {

using Json = nlohmann::ordered_json;

// Set from a query token by the pre-routing handler and read back from the Cookie header on later
// requests.
constexpr const char* COOKIE = "corvel_token";

// Compact output with no indentation and no ASCII escaping. Invalid UTF-8 in any string is
// replaced with U+FFFD instead of throwing, so text taken from ranks cannot make a reply fail.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Linear search of the embedded table; nullptr when no name matches.
const Asset* asset(const std::string& name) {
  for (size_t i = 0; i < WEB_ASSET_COUNT; ++i)
    if (name == WEB_ASSETS[i].name) return &WEB_ASSETS[i];
  return nullptr;
}

// Picks the type by suffix, so "app.js" gets text/javascript. Any name without a listed suffix is
// served as octet-stream.
const char* mime_of(const std::string& name) {
  auto ends = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

// The length check comes first because CRYPTO_memcmp compares a fixed count of bytes. When the
// lengths are equal, the comparison takes the same time wherever the bytes differ.
bool same_secret(const std::string& given, const std::string& token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Splits the header at ';', drops leading spaces and returns the first part starting with "name=".
// For "a=1; corvel_token=ab", the second part " corvel_token=ab" becomes "corvel_token=ab" and
// yields "ab". Returns an empty string when no part matches.
std::string cookie_value(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) part = part.substr(b);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return "";
}

Json rank_json(const RankRow& r) {
  Json j;
  j["rank"] = r.rank;
  j["node"] = r.node;
  // An absent port becomes JSON null rather than a number.
  j["port"] = r.port ? Json(*r.port) : Json(nullptr);
  j["pid"] = r.pid;
  j["status"] = r.status;
  j["msg"] = r.msg;
  j["state"] = r.state;
  j["exit_status"] = r.exit_status ? Json(*r.exit_status) : Json(nullptr);
  j["reason"] = r.reason;
  j["first_seen"] = r.first_seen;
  j["last_seen"] = r.last_seen;
  j["state_since"] = r.state_since;
  return j;
}

// Starts from an empty object so that empty fields serialize as {} rather than null; a later equal
// key overwrites an earlier one.
Json fields_json(const Fields& f) {
  Json j = Json::object();
  for (const auto& [k, v] : f) j[k] = v;
  return j;
}

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

}  // namespace

// 24 random bytes become 48 lowercase hex characters. It throws when OpenSSL has no randomness, so
// there is no weak fallback token. The raw bytes are wiped after encoding.
std::string make_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

Json to_json(const TaskSummary& t) {
  Json j;
  j["name"] = t.name;
  j["first_seen"] = t.first_seen;
  j["last_activity"] = t.last_activity;
  j["ranks"] = t.ranks;
  // Built as an explicit object so that a task with no states still gives {}.
  Json states = Json::object();
  for (const auto& [k, v] : t.states) states[k] = v;
  j["states"] = states;
  j["failed"] = t.failed;
  j["deadlocks"] = t.deadlocks;
  j["traces"] = t.traces;
  j["kept_traces"] = t.kept_traces;
  return j;
}

Json to_json(const TaskView& v) {
  Json j;
  j["task"] = to_json(v.summary);
  Json ranks = Json::array();
  for (const auto& r : v.ranks) ranks.push_back(rank_json(r));
  j["ranks"] = ranks;
  Json unranked = Json::array();
  for (const auto& u : v.unranked)
    unranked.push_back({{"node", u.node}, {"pid", u.pid}, {"msg", u.msg}, {"seen", u.seen}});
  j["unranked"] = unranked;
  Json deadlocks = Json::array();
  for (const auto& d : v.deadlocks) {
    Json e;
    e["id"] = d.id;
    e["node"] = d.node;
    e["rank"] = d.rank ? Json(*d.rank) : Json(nullptr);
    e["received"] = d.received;
    e["fields"] = fields_json(d.fields);
    deadlocks.push_back(e);
  }
  j["deadlocks"] = deadlocks;
  Json calls = Json::array();
  // mean_us is 0.0 when count is zero, to avoid dividing by zero; for example, total_us 300 over
  // count 4 gives 75.0.
  for (const auto& c : v.calls)
    calls.push_back({{"call", c.call},
                     {"count", c.count},
                     {"total_us", c.total_us},
                     {"mean_us", c.count ? static_cast<double>(c.total_us) / c.count : 0.0}});
  Json per_rank = Json::array();
  for (const auto& r : v.rank_stats)
    per_rank.push_back({{"rank", r.rank},
                        {"count", r.count},
                        {"total_us", r.total_us},
                        {"mean_us", r.count ? static_cast<double>(r.total_us) / r.count : 0.0}});
  j["traces"] = {{"calls", calls}, {"ranks", per_rank}};
  return j;
}

namespace {

// Recurses over the children, so the nesting depth of the output follows the tree. count is the
// number of ranks in the node.
Json node_json(const report::Node& n) {
  Json j;
  j["function"] = n.step.function;
  j["location"] = n.step.location;
  j["label"] = n.step.label();
  j["mpi"] = n.step.mpi;
  j["ranks"] = report::rank_set_text(n.ranks);
  j["count"] = n.ranks.size();
  j["threads"] = n.threads;
  Json kids = Json::array();
  for (const auto& c : n.children) kids.push_back(node_json(c));
  j["children"] = kids;
  return j;
}

Json groups_json(const std::vector<report::Group>& groups) {
  Json out = Json::array();
  for (const auto& g : groups) {
    Json path = Json::array();
    for (const auto& s : g.path) path.push_back(s.label());
    out.push_back({{"ranks", report::rank_set_text(g.ranks)},
                   {"count", g.ranks.size()},
                   {"threads", g.threads},
                   {"path", path},
                   {"text", g.text()}});
  }
  return out;
}

}  // namespace

// The report's text form is included next to the structured fields, so a client can show either
// one.
Json to_json(const std::string& task, const Service::HangReport& h) {
  const report::Report& r = h.report;
  Json j;
  j["task"] = task;
  j["taken_at"] = h.taken_at;
  j["seconds"] = h.seconds;
  j["keep_stopped"] = h.keep_stopped;
  j["verdict"] = report::verdict_name(r.verdict);
  j["summary"] = r.summary;
  Json findings = Json::array();
  for (const auto& f : r.findings)
    findings.push_back({{"kind", report::kind_name(f.kind)},
                        {"text", f.text},
                        {"ranks", report::rank_set_text(f.ranks)}});
  j["findings"] = findings;
  j["ranks"] = r.ranks;
  j["ranks_read"] = r.ranks_read;
  j["groups"] = groups_json(r.main_groups);
  j["tree"] = node_json(r.main_tree);
  j["other_groups"] = groups_json(r.other_groups);
  j["other_tree"] = node_json(r.other_tree);
  j["text"] = report::to_text(r);
  return j;
}

void install_web_routes(httplib::Server& server, Service& service, Ranks* ranks,
                        WebOptions options) {
  // Copied so that the pre-routing lambda owns its own token.
  const std::string token = options.token;
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
  });
  // Only one source is tried: a Bearer header, otherwise a token query parameter, otherwise the
  // cookie. An Authorization header of another scheme falls through to the query. Returning
  // Handled stops the request with 403, and Unhandled lets it go on to the routes.
  server.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    std::string given;
    bool from_query = false;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) {
      given = auth.substr(7);
    } else if (req.has_param("token")) {
      given = req.get_param_value("token");
      from_query = true;
    } else {
      given = cookie_value(req.get_header_value("Cookie"), COOKIE);
    }
    // An empty token is refused before the comparison.
    if (given.empty() || !same_secret(given, token)) {
      reply(res, 403, {{"error", "a valid access token is needed (see the URL corvel printed)"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // The cookie is set only for a query token, so the page's own later requests carry it without
    // the token in their URLs.
    if (from_query)
      res.set_header("Set-Cookie",
                     std::string(COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto serve_asset = [](const std::string& name, httplib::Response& res) {
    const Asset* a = asset(name);
    if (!a) {
      reply(res, 404, {{"error", "no such page"}});
      return;
    }
    res.set_content(reinterpret_cast<const char*>(a->data), a->size, mime_of(name));
  };
  server.Get("/", [serve_asset](const httplib::Request&, httplib::Response& res) {
    serve_asset("index.html", res);
  });
  // The regex admits only these two names, and matches[1] is the matched file name.
  server.Get(R"(/(app\.js|style\.css))",
             [serve_asset](const httplib::Request& req, httplib::Response& res) {
               serve_asset(req.matches[1], res);
             });

  const bool hold = options.hold;
  server.Get("/api/tasks", [&service, hold](const httplib::Request& req, httplib::Response& res) {
    const uint64_t version = service.store().version();
    // The client polls with ?since=VERSION. When that equals the store's version (for example
    // since=7 and version 7), it gets 204 with no body.
    if (req.get_param_value("since") == std::to_string(version)) {
      res.status = 204;
      return;
    }
    Json tasks = Json::array();
    for (const auto& t : service.store().tasks()) tasks.push_back(to_json(t));
    reply(res, 200, {{"version", version}, {"hold", hold}, {"tasks", tasks}});
  });
  server.Get(R"(/api/tasks/([^/]+))",
             [&service, hold](const httplib::Request& req, httplib::Response& res) {
               const uint64_t version = service.store().version();
               // Same version check as the list route, made before the task is looked up.
               if (req.get_param_value("since") == std::to_string(version)) {
                 res.status = 204;
                 return;
               }
               auto view = service.store().task(req.matches[1]);
               if (!view) {
                 reply(res, 404, {{"error", "no such task"}});
                 return;
               }
               Json j = to_json(*view);
               j["version"] = version;
               j["hold"] = hold;
               reply(res, 200, j);
             });
  server.Get(R"(/api/tasks/([^/]+)/ranks/(\d{1,9})/output)",
             [ranks](const httplib::Request& req, httplib::Response& res) {
               // At most nine digits keep std::stoi inside int range, since 999999999 fits in int.
               const RankKey key{req.matches[1], std::stoi(req.matches[2])};
               // Without a debugger the output is an empty string, not an error.
               reply(res, 200, {{"output", ranks ? ranks->output(key) : std::string()}});
             });
  server.Post(R"(/api/tasks/([^/]+)/release)",
              [&service](const httplib::Request& req, httplib::Response& res) {
                const std::string task = req.matches[1];
                // The existence check gives a 404 instead of releasing zero ranks of an unknown
                // task.
                if (!service.store().task(task)) {
                  reply(res, 404, {{"error", "no such task"}});
                  return;
                }
                const int n = service.release(task);
                log_info("released " + std::to_string(n) + " ranks of " + task);
                reply(res, 200, {{"task", task}, {"released", n}});
              });
  // Hang reports: made on request (they interrupt the ranks), the last one
  // of each task kept for the page.
  struct Reports {
    // Held for the whole of a report; see the try_lock below.
    std::mutex making;  // one report at a time
    std::mutex mu;
    std::map<std::string, std::string> last;  // task -> JSON text, guarded by mu
  };
  // Shared between the POST and GET lambdas and kept alive by their copies after
  // install_web_routes returns.
  auto reports = std::make_shared<Reports>();
  const double report_limit = options.report_limit;
  server.Post(R"(/api/tasks/([^/]+)/hang-report)",
              [&service, reports, report_limit](const httplib::Request& req,
                                               httplib::Response& res) {
                const std::string task = req.matches[1];
                const std::string keep = req.get_param_value("keep_stopped");
                // try_to_lock makes a second simultaneous request get 409 at once instead of
                // waiting for the first report to finish.
                std::unique_lock<std::mutex> making(reports->making, std::try_to_lock);
                if (!making.owns_lock()) {
                  reply(res, 409, {{"error", "a hang report is being made; try again"}});
                  return;
                }
                SampleOptions o;
                // Only "1" or "true" turns keep_stopped on; any other value, or none, leaves it
                // off.
                o.keep_stopped = keep == "1" || keep == "true";
                o.limit = report_limit;
                auto h = service.hang_report(task, o);
                if (!h) {
                  reply(res, 404, {{"error", "no such task"}});
                  return;
                }
                const Json j = to_json(task, *h);
                log_info("hang report of " + task + " in " + std::to_string(h->seconds) + " s: " +
                         j["verdict"].get<std::string>());
                // Dumped once, then both stored for the GET route and sent in this reply.
                const std::string text = dump(j);
                {
                  std::lock_guard<std::mutex> lock(reports->mu);
                  reports->last[task] = text;
                }
                res.set_content(text, "application/json");
              });
  server.Get(R"(/api/tasks/([^/]+)/hang-report)",
             [reports](const httplib::Request& req, httplib::Response& res) {
               // mu is held only while reading the map, never while a report is being made, so
               // this route never waits for a report.
               std::lock_guard<std::mutex> lock(reports->mu);
               auto it = reports->last.find(req.matches[1]);
               if (it == reports->last.end()) {
                 reply(res, 404, {{"error", "no hang report of this task yet"}});
                 return;
               }
               res.set_content(it->second, "application/json");
             });
  const double console_limit = options.console_limit;
  server.Post(R"(/api/tasks/([^/]+)/ranks/(\d{1,9})/console)",
              [ranks, console_limit](const httplib::Request& req, httplib::Response& res) {
                const RankKey key{req.matches[1], std::stoi(req.matches[2])};
                // Parsing with exceptions off gives a discarded value on bad JSON, which fails
                // is_object() and leads to 400.
                const Json body = Json::parse(req.body, nullptr, false);
                if (!body.is_object() || !body.contains("command") ||
                    !body["command"].is_string()) {
                  reply(res, 400, {{"error", "the body must be {\"command\": TEXT}"}});
                  return;
                }
                // The body is checked before the debugger, so a malformed body gets 400 even when
                // there is no debugger.
                if (!ranks) {
                  reply(res, 503, {{"error", "no debugger in this service"}});
                  return;
                }
                const std::string command = body["command"].get<std::string>();
                const ConsoleResult r = ranks->console(key, command, console_limit);
                // Logs the command as the debugger reports it, or the submitted text when that is
                // empty. On failure, the error is appended, with "failed" when there is no error
                // text.
                log_info("console of rank " + std::to_string(key.rank) + " of " + key.task + ": " +
                         (r.command.empty() ? command : r.command) +
                         (r.ok ? "" : " (" + (r.error.empty() ? "failed" : r.error) + ")"));
                reply(res, 200, {{"ok", r.ok},
                                 {"command", r.command},
                                 {"output", r.output},
                                 {"error", r.error}});
              });
  // The reply carries the exception's what() text. An exception that is not derived from
  // std::exception keeps "internal error".
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string why = "internal error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          why = e.what();
        } catch (...) {
        }
        log_error("web request failed: " + why);
        reply(res, 500, {{"error", why}});
      });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Fills in a JSON body only when the route left none and keeps the status already set.
    if (res.body.empty()) reply(res, res.status, {{"error", "no such page"}});
  });
}

}  // namespace corvel
