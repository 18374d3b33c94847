#include "console.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace corvel {
namespace {

constexpr size_t MAX_LINE = 4096;

// Command words (as LLDB resolves them) and the short options allowed for
// each. Options are accepted in their short form only, one per word
// ("-c 5", not "-c5" or "--count 5"): LLDB matches long options by any
// unambiguous prefix and lets a single dash start a long option, so only
// the short form can be checked exactly. Left out on purpose: options that
// name files or scripts of the service's machine (memory read -o/-b,
// breakpoint set -C/-P, expression -l/-r/-p/-g/-X).
struct Allowed {
  const char* words;
  const char* options;
  bool raw = false;  // the rest after "--" is an expression for the rank's process
};

const Allowed ALLOWED[] = {
    {"thread backtrace", "ces"},
    {"thread list", ""},
    {"thread select", ""},
    {"thread info", "js"},
    {"thread step-in", "Aacemrt"},
    {"thread step-over", "Aacemrt"},
    {"thread step-out", "Aacemrt"},
    {"thread step-inst", "c"},
    {"thread step-inst-over", "c"},
    {"frame select", "r"},
    {"frame info", ""},
    {"frame variable", "ADFGLOPRSTVZacdfglrst"},
    {"expression", "ADFGLOPRSTVZadfijtuv", true},
    {"register read", "AGafs"},
    {"process continue", "bi"},
    {"process interrupt", ""},
    {"process status", "v"},
    {"memory read", "ADEFGLOPRSTVZcdflrstx"},
    {"memory region", "a"},
    {"disassemble", "ACFabcefklmnprs"},
    {"breakpoint set", "AEFGHKLMNRSTabcdfhilmnopqrstuwxy"},
    {"breakpoint list", "Dbfiv"},
    {"breakpoint delete", "Ddf"},
    {"breakpoint enable", ""},
    {"breakpoint disable", ""},
    {"watchpoint set variable", "sw"},
    {"watchpoint set expression", "sw"},
    {"watchpoint list", "bfv"},
    {"watchpoint delete", "f"},
    {"target modules list", "ASabdfghmoprstu"},
    {"target modules lookup", "AFafilnorstv"},
};

bool digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

ConsoleCheck refuse(const std::string& why) { return ConsoleCheck{false, "", why}; }

const char* const SUPPORTED =
    "the console runs bt, up, down, frame select/info/variable, p/expression, register read, "
    "memory read/region, disassemble, thread list/select/info/backtrace/step-*, continue, "
    "process interrupt/status, breakpoint set/list/delete/enable/disable, watchpoint "
    "set/list/delete, image list/lookup";

// Options of `words` (after the command words) against the allowlist.
// Returns "" when every option is allowed.
std::string check_options(const Allowed& a, const std::vector<std::string>& args) {
  for (const std::string& w : args) {
    if (w == "--") return "";  // the rest are arguments (for `expression`, the expression)
    if (w.size() < 2 || w[0] != '-' || digits(w.substr(1))) continue;
    if (w.rfind("--gdb-format=", 0) == 0 &&
        (std::strchr(a.options, 'G') != nullptr))
      continue;  // what LLDB makes of x/4x
    if (w.size() != 2 || w[1] == '-')
      return "option " + w + " is not accepted here; give options in their short form, one per "
             "word (\"-c 5\")";
    if (!std::strchr(a.options, w[1]))
      return "option " + w + " of '" + a.words + "' is not available in the console";
  }
  return "";
}

}  // namespace

std::vector<std::string> console_words(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
        cur += line[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
    } else {
      cur += c;
    }
  }
  if (in_word) out.push_back(cur);
  return out;
}

ConsoleCheck check_console_command(const std::string& line, const std::string& resolved) {
  if (line.size() > MAX_LINE) return refuse("the command is too long");
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7f) return refuse("one command per line, without control characters");
  const std::vector<std::string> typed = console_words(line);
  if (typed.empty()) return refuse("no command");
  const std::vector<std::string> words = console_words(resolved);
  if (words.empty()) return refuse("'" + typed[0] + "' is not a command the console knows; " + SUPPORTED);

  // LLDB's regular-expression commands expand only when they run; their
  // arguments decide what they become.
  const std::string& head = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (head == "_regexp-bt") {
    if (args.empty() || (args.size() == 1 && (digits(args[0]) || args[0] == "all")))
      return ConsoleCheck{true, resolved, ""};
    return refuse("bt takes a frame count or 'all'");
  }
  if (head == "_regexp-up" || head == "_regexp-down") {
    if (args.empty() || (args.size() == 1 && digits(args[0])))
      return ConsoleCheck{true, resolved, ""};
    return refuse(typed[0] + " takes a frame count");
  }
  if (head == "_regexp-break") {
    // b main, b file.c:12, b 12: never options (b -C ... would attach commands).
    if (!args.empty() &&
        std::none_of(args.begin(), args.end(), [](const std::string& a) { return !a.empty() && a[0] == '-'; }))
      return ConsoleCheck{true, resolved, ""};
    return refuse("b takes a function, FILE:LINE or a line; use breakpoint set for more");
  }

  for (const Allowed& a : ALLOWED) {
    const std::vector<std::string> need = console_words(a.words);
    if (words.size() < need.size() || !std::equal(need.begin(), need.end(), words.begin()))
      continue;
    const std::vector<std::string> rest(words.begin() + need.size(), words.end());
    if (std::string why = check_options(a, rest); !why.empty()) return refuse(why);
    if (a.raw) {
      // Without an expression LLDB would wait for one on its own input.
      auto sep = std::find(rest.begin(), rest.end(), "--");
      const bool has_expr = sep != rest.end() ? sep + 1 != rest.end()
                                              : std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
                                                  return w.empty() || w[0] != '-';
                                                });
      if (!has_expr) return refuse("an expression is needed (p EXPR)");
    }
    return ConsoleCheck{true, resolved, ""};
  }
  std::string name = typed[0];
  if (typed.size() > 1 && !typed[1].empty() && typed[1][0] != '-') name += " " + typed[1];
  return refuse("'" + name + "' is not available in the console: " + SUPPORTED);
}

}  // namespace corvel
