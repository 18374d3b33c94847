// Option parsing is built on getopt_long, with a thin layer for what the
// agent's grammar adds: "--" starts the workload instead of being dropped, an
// option's value taken from the next word may not look like an option (unless
// it is a negative number), and errors are worded and reported by us.
#include "command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace agent {

std::vector<std::string> CommandLine::workload;
std::optional<std::string> CommandLine::ip;
std::optional<std::string> CommandLine::port;
std::optional<std::string> CommandLine::task_name;
bool CommandLine::debug = false;
std::string CommandLine::deadlock_interval;
std::string CommandLine::mode;
std::string CommandLine::node_pids;
bool CommandLine::secure_debug = false;

void CommandLine::reset() {
  workload.clear();
  ip.reset();
  port.reset();
  task_name.reset();
  debug = false;
  deadlock_interval.clear();
  mode.clear();
  node_pids.clear();
  secure_debug = false;
}

bool CommandLine::process_args(const Values& v) {
  workload = v.workload;
  ip = v.corvel_ip;
  port = v.corvel_port;
  task_name = v.task_name;
  debug = v.debug;
  deadlock_interval = v.deadlock_interval;
  mode = v.mode.value_or("");
  node_pids = v.node_pids;
  secure_debug = v.secure_debug;
  auto present = [](const std::optional<std::string>& s) { return s && !s->empty(); };
  return !workload.empty() && present(ip) && present(port) && present(task_name) &&
         !mode.empty() && !node_pids.empty();
}

namespace {

enum OptId { OPT_ADDRESS = 'a', OPT_PORT = 'p', OPT_NAME = 'n', OPT_DEBUG = 'd',
             OPT_INTERVAL = 't', OPT_MODE = 'm', OPT_NODE_PIDS = 1000, OPT_SECURE_DEBUG };

const struct option kLongOptions[] = {
    {"address", required_argument, nullptr, OPT_ADDRESS},
    {"port", required_argument, nullptr, OPT_PORT},
    {"task-name", required_argument, nullptr, OPT_NAME},
    {"debug", no_argument, nullptr, OPT_DEBUG},
    {"deadlock-interval", required_argument, nullptr, OPT_INTERVAL},
    {"mode", required_argument, nullptr, OPT_MODE},
    {"node-pids", required_argument, nullptr, OPT_NODE_PIDS},
    // Its name shares no prefix with an older option, so that every
    // shortened option that worked before still names one option only.
    {"secure-debug", no_argument, nullptr, OPT_SECURE_DEBUG},
    {nullptr, 0, nullptr, 0},
};
const char kShortOptions[] = "+:a:p:n:dt:m:";

std::string option_label(int id) {
  switch (id) {
    case OPT_ADDRESS: return "-a/--address";
    case OPT_PORT: return "-p/--port";
    case OPT_NAME: return "-n/--task-name";
    case OPT_DEBUG: return "-d/--debug";
    case OPT_INTERVAL: return "-t/--deadlock-interval";
    case OPT_MODE: return "-m/--mode";
    case OPT_NODE_PIDS: return "--node-pids";
    case OPT_SECURE_DEBUG: return "--secure-debug";
  }
  return "?";
}

// "-" then digits, or "-", digits, "." and at least one more digit. Checked
// by hand: a backtracking regex recurses once per character and overflows
// the stack on a value of some 100000 digits.
bool looks_like_negative_number(const char* s) {
  const auto digits = [](const char* p) {
    while (*p >= '0' && *p <= '9') ++p;
    return p;
  };
  if (*s != '-') return false;
  const char* whole = digits(s + 1);
  if (*whole == '\0') return whole > s + 1;
  if (*whole != '.') return false;
  const char* fraction = digits(whole + 1);
  return *fraction == '\0' && fraction > whole + 1;
}

// Long options that `word` ("--name" or "--name=value") could name.
std::vector<std::string> long_matches(const std::string& word) {
  std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos
                                                                         : word.find('=') - 2);
  std::vector<std::string> out;
  for (const option* o = kLongOptions; o->name; ++o) {
    if (name == o->name) return {o->name};
    if (std::strncmp(o->name, name.c_str(), name.size()) == 0) out.push_back(o->name);
  }
  return out;
}

// getopt keeps global state; one parse at a time.
std::mutex g_getopt_mu;

}  // namespace

bool parse_agent_args(const std::vector<std::string>& args, CommandLine::Values* values,
                      std::string* error) {
  std::lock_guard<std::mutex> lock(g_getopt_mu);
  *values = CommandLine::Values{};

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back("agent");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  optind = 0;  // full re-initialisation of glibc's getopt
  opterr = 0;
  // Where getopt stands inside a group of short options ("-dm"): the word
  // and the character it takes next. getopt does not say, and optind moves
  // on only once it takes a group's last character.
  int group_word = -1;
  size_t group_pos = 1;
  for (;;) {
    const int before = optind == 0 ? 1 : optind;
    group_pos = before == group_word ? group_pos + 1 : 1;
    group_word = before;
    int index = -1;
    int c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, &index);
    if (c == -1) {
      // getopt swallows "--"; for the agent it is the workload's first word.
      if (optind > before && optind - 1 < argc && std::strcmp(argv[optind - 1], "--") == 0)
        --optind;
      break;
    }
    const char* current = argv[optind - 1];  // the word holding the option
    if (c == '?') {
      // Still inside a group, the word is the one getopt started on.
      std::string word = optind == before ? argv[before] : (current ? current : "");
      if (word.rfind("--", 0) == 0) {
        auto matches = long_matches(word);
        if (matches.size() > 1) {
          std::string list;
          for (auto& m : matches) list += (list.empty() ? "--" : ", --") + m;
          *error = "ambiguous option: " + word.substr(0, word.find('=')) + " could match " + list;
          return false;
        }
        if (matches.size() == 1) {  // a flag given a value: --debug=x
          int id = OPT_DEBUG;
          for (const option* o = kLongOptions; o->name; ++o)
            if (matches[0] == o->name) id = o->val;
          *error = "argument " + option_label(id) + ": ignored explicit argument '" +
                   word.substr(word.find('=') + 1) + "'";
          return false;
        }
        *error = "unrecognized arguments: " + word;
      } else if (std::isalnum(static_cast<unsigned char>(optopt))) {
        *error = std::string("unrecognized arguments: -") + static_cast<char>(optopt);
      } else if (group_pos > 1 && group_pos < word.size()) {
        // Text glued to a flag ("-d-a"): the flag takes no value.
        *error = "argument " + option_label(static_cast<unsigned char>(word[group_pos - 1])) +
                 ": ignored explicit argument '" + word.substr(group_pos) + "'";
      } else {
        *error = "unrecognized arguments: " + word;
      }
      return false;
    }
    if (c == ':') {
      int id = optopt ? optopt : (index >= 0 ? kLongOptions[index].val : 0);
      if (!optopt && index < 0) {
        auto matches = long_matches(current ? current : "");
        if (matches.size() == 1) {
          for (const option* o = kLongOptions; o->name; ++o)
            if (matches[0] == o->name) id = o->val;
        }
      }
      *error = "argument " + option_label(id) + ": expected one argument";
      return false;
    }
    if (optarg && optarg == argv[optind - 1] && optarg[0] == '-' &&
        !looks_like_negative_number(optarg)) {
      // The value came from the next word, and that word is an option.
      *error = "argument " + option_label(c) + ": expected one argument";
      return false;
    }
    switch (c) {
      case OPT_ADDRESS: values->corvel_ip = optarg; break;
      case OPT_PORT: values->corvel_port = optarg; break;
      case OPT_NAME: values->task_name = optarg; break;
      case OPT_DEBUG: values->debug = true; break;
      case OPT_INTERVAL: values->deadlock_interval = optarg; break;
      case OPT_NODE_PIDS: values->node_pids = optarg; break;
      case OPT_SECURE_DEBUG: values->secure_debug = true; break;
      case OPT_MODE:
        if (std::strcmp(optarg, "web") != 0 && std::strcmp(optarg, "cli") != 0) {
          *error = "argument -m/--mode: invalid choice: '" + std::string(optarg) +
                   "' (choose from 'web', 'cli')";
          return false;
        }
        values->mode = optarg;
        break;
    }
  }
  for (int i = optind; i < argc; ++i) values->workload.emplace_back(argv[i]);
  if (!values->mode) {
    *error = "the following arguments are required: -m/--mode";
    return false;
  }
  return true;
}

bool process_command_line(const std::string& program, const std::string& /*description*/,
                          int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine::Values values;
  std::string error;
  if (!parse_agent_args(args, &values, &error)) {
    std::string text = "usage: " + program + "\n" + program + ": error: " + error + "\n";
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
      // Nothing more can be done: the process ends with status 2 either way.
    }
    std::_Exit(2);
  }
  return CommandLine::process_args(values);
}

}  // namespace agent
