// The page and its JSON API, on the listener for people (by default on
// loopback only). Every request must carry the access token made at start:
// in the query (?token=, as in the printed URL, which also sets a cookie
// for the page's own requests), in an "Authorization: Bearer" header (the
// command line), or in that cookie; anything else gets 403.
//
// Thread safety: the routes may run on many threads at once.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "service.h"
#include "store.h"

namespace httplib {
class Server;
}

namespace corvel {

// A fresh random access token (hex).
std::string make_token();

// The JSON forms of the store's views, as the API serves them.
nlohmann::ordered_json to_json(const TaskSummary& t);
nlohmann::ordered_json to_json(const TaskView& v);

// The JSON form of a hang report, as the API serves it.
nlohmann::ordered_json to_json(const std::string& task, const Service::HangReport& r);

struct WebOptions {
  std::string token;
  bool hold = false;
  double report_limit = 5;   // seconds a hang report may take to read the ranks
  double console_limit = 10;  // seconds a console command may run
};

// Installs the page, its assets and the API on `server`.
void install_web_routes(httplib::Server& server, Service& service, Ranks* ranks,
                        WebOptions options);

}  // namespace corvel
