// The agent's command line, two ways from each input:
//  - the input split at NUL bytes into words, parsed as the process
//    arguments are, then checked as at start-up: any words at all;
//  - a valid command line generated from the input (options in every form
//    the grammar allows: short with the value attached or in the next word,
//    long with "=" or the next word, unambiguous prefixes, grouped flags,
//    repeats, then the workload), which must parse to the values it was
//    generated with.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"
#include "utils_checks.h"

namespace {

using Words = std::vector<std::string>;

struct Option {
  const char* name;  // long name
  char short_name;   // 0: none
  size_t unique;     // length of the shortest unambiguous prefix
  bool takes_value;
};

enum { kAddress, kPort, kTaskName, kDebug, kInterval, kMode, kNodePids, kOptionCount };
const Option kOptions[kOptionCount] = {
    {"address", 'a', 1, true}, {"port", 'p', 1, true},   {"task-name", 'n', 1, true},
    {"debug", 'd', 3, false},  {"deadlock-interval", 't', 3, true},
    {"mode", 'm', 1, true},    {"node-pids", 0, 1, true},
};

// What a generated command line must parse to.
struct Expected {
  std::optional<std::string> values[kOptionCount];
  bool debug = false;
  Words workload;
};

std::string some_text(FuzzedDataProvider& in, size_t max_length) {
  std::string s = in.ConsumeRandomLengthString(max_length);
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());  // no NUL in an argument
  return s;
}

bool is_negative_number(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  const size_t dot = s.find('.');
  const auto digits = [](const std::string& part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
  };
  if (dot == std::string::npos) return digits(s.substr(1));
  return digits(s.substr(1, dot - 1)) && digits(s.substr(dot + 1));
}

// A value; one that stands in a word of its own must not look like an option.
std::string value_for(FuzzedDataProvider& in, int option, bool own_word) {
  if (option == kMode) return in.ConsumeBool() ? "cli" : "web";
  std::string v;
  if (in.ConsumeIntegralInRange(0, 7) == 0)
    v = "-" + std::to_string(in.ConsumeIntegral<uint16_t>());  // a negative number
  else
    v = some_text(in, 24);
  if (own_word && !v.empty() && v[0] == '-' && !is_negative_number(v)) v[0] = 'x';
  return v;
}

Words generate(FuzzedDataProvider& in, Expected* want) {
  Words words;
  const int count = in.ConsumeIntegralInRange(0, 10);
  const int mode_at = in.ConsumeIntegralInRange(0, count);  // -m is required: one at least
  for (int i = 0; i <= count; ++i) {
    const int id = i == mode_at ? kMode : in.ConsumeIntegralInRange(0, kOptionCount - 1);
    const Option& o = kOptions[id];
    const bool use_long = o.short_name == 0 || in.ConsumeBool();
    if (use_long) {
      const size_t length =
          in.ConsumeIntegralInRange<size_t>(o.unique, std::string(o.name).size());
      const std::string flag = "--" + std::string(o.name, length);
      if (!o.takes_value) {
        words.push_back(flag);
        want->debug = true;
      } else if (in.ConsumeBool()) {
        const std::string v = value_for(in, id, false);
        words.push_back(flag + "=" + v);
        want->values[id] = v;
      } else {
        const std::string v = value_for(in, id, true);
        words.push_back(flag);
        words.push_back(v);
        want->values[id] = v;
      }
      continue;
    }
    // Short forms, behind zero or more grouped -d flags.
    std::string word = "-" + std::string(in.ConsumeIntegralInRange(0, 2), 'd');
    if (word.size() > 1) want->debug = true;
    word += o.short_name;
    if (!o.takes_value) {
      words.push_back(word);
      want->debug = true;
    } else if (in.ConsumeBool()) {
      std::string v = value_for(in, id, false);
      if (v.empty()) v = "x";  // an attached value has one character at least
      words.push_back(word + v);
      want->values[id] = v;
    } else {
      const std::string v = value_for(in, id, true);
      words.push_back(word);
      words.push_back(v);
      want->values[id] = v;
    }
  }
  // The workload: its first word is not an option ("--" counts as a word).
  const int length = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < length; ++i) {
    std::string w = some_text(in, 16);
    if (i == 0 && w.size() > 1 && w[0] == '-' && w != "--") w[0] = '/';
    want->workload.push_back(w);
    words.push_back(w);
  }
  return words;
}

void check_generated(const uint8_t* data, size_t size) {
  using agent::CommandLine;
  FuzzedDataProvider in(data, size);
  Expected want;
  const Words args = generate(in, &want);
  CommandLine::Values got;
  std::string error;
  const bool parsed = agent::parse_agent_args(args, &got, &error);
  if (!parsed) {
    std::string shown;
    for (const auto& w : args) shown += " '" + w + "'";
    std::fprintf(stderr, "a valid command line was refused:%s\nerror: %s\n", shown.c_str(),
                 error.c_str());
  }
  FUZZ_CHECK(parsed && error.empty());
  FUZZ_CHECK(got.corvel_ip == want.values[kAddress]);
  FUZZ_CHECK(got.corvel_port == want.values[kPort]);
  FUZZ_CHECK(got.task_name == want.values[kTaskName]);
  FUZZ_CHECK(got.debug == want.debug);
  FUZZ_CHECK(got.deadlock_interval == want.values[kInterval].value_or(""));
  FUZZ_CHECK(got.mode == want.values[kMode]);
  FUZZ_CHECK(got.node_pids == want.values[kNodePids].value_or("unknown"));
  FUZZ_CHECK(got.workload == want.workload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::quiet_logging();
  std::vector<std::string> args;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (p < end) {
    const char* nul = std::find(p, end, '\0');
    args.emplace_back(p, nul);
    p = nul + (nul < end ? 1 : 0);
  }

  CommandLine::Values values;
  std::string error;
  const bool parsed = parse_agent_args(args, &values, &error);
  if (parsed) {
    FUZZ_CHECK(error.empty());
    FUZZ_CHECK(values.mode && (*values.mode == "cli" || *values.mode == "web"));
    // The workload is the tail of the words, unchanged.
    FUZZ_CHECK(values.workload.size() <= args.size());
    FUZZ_CHECK(std::equal(values.workload.begin(), values.workload.end(),
                          args.end() - static_cast<long>(values.workload.size())));
    CommandLine::reset();
    if (CommandLine::process_args(values)) pre_check_for_agent_input();
    CommandLine::reset();
  } else {
    FUZZ_CHECK(!error.empty());
  }

  check_generated(data, size);
  return 0;
}
