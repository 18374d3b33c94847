// Checks of the command line's values (utils_checks).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "log.h"
#include "utils_checks.h"

namespace agent {
namespace {

// Each expected message is compared whole against the text of the thrown ValidationError, so any
// change of wording in the checks must be made here as well. The interval message's bounds are
// probed at 9, 10, 60 and 61 in EachValueCheck.
const char kIntervalMsg[] = "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.";
// The task-name cases allow letters, digits and _-+.() anywhere, including a trailing period
// ("a.b.", "a."). They refuse only a leading period, an empty name, 65 or more characters, and a
// space, tab, newline, NUL, slash, star or any byte outside ASCII.
const char kTaskNameMsg[] =
    "The task name can contain 1 to 64 characters, including only letters, digits, and special "
    "characters _-+.() and cannot start with a period (.).";
// The port cases accept 1 and 65535 and leading zeros ("00080"). They refuse 0, 65536 and
// negatives, and "18446744073709551617", which is 2^64 + 1, must be refused rather than wrap
// around to a small value.
const char kPortMsg[] = "Invalid port number. Enter an integer ranging from 1 to 65535.";
const char kAddressMsg[] = "Invalid IPv4 address format. Expected: x.x.x.x (0-255 per segment)";
const char kWorkloadLongMsg[] =
    "Invalid workload. An absolute path should be input and the parameter cannot contain double "
    "vertical bars (||), double ampersands (&&), or the characters ;|`$><";
// The cases expect the long workload message when the first word does not start with '/' or
// contains "./" (as in "/opt/dir./x" and "/opt/../x"). The short message covers spaces, shell
// characters, bytes outside ASCII and a first word longer than 4096 characters.
const char kWorkloadCharsMsg[] = "Workload contains invalid characters";

// The message a check throws, or "" when it passes.
template <typename Check, typename Arg>
std::string failure_of(Check check, const Arg& arg) {
  // Only ValidationError is caught, so any other exception escapes the helper and gtest reports it
  // as a test failure instead of a mismatch.
  try {
    check(arg);
  } catch (const ValidationError& e) {
    return e.what();
  }
  // An empty string stands for success, so these tables cannot express a check whose failure
  // message is itself empty.
  return "";
}

// The cases accept digits only, with leading zeros allowed. An empty string, a sign, a decimal
// point, spaces on either side or trailing letters all make the value not a natural integer.
TEST(ChecksTest, NaturalInteger) {
  static const struct {
    const char* text;
    bool natural;
  } cases[] = {
      {"0", true}, {"123", true}, {"007", true}, {"", false}, {"-1", false},
      {"+1", false}, {"1.0", false}, {" 1", false}, {"1 ", false}, {"1a", false},
  };
  for (const auto& c : cases) {
    // Without the trace, a failed EXPECT inside the loop would not show which text caused it.
    SCOPED_TRACE(std::string("text: \"") + c.text + "\"");
    EXPECT_EQ(check_param_is_natural_integer(c.text), c.natural);
  }
}

// A case selects its check by index into kinds, so adding a check means appending to kinds and
// using its new index.
TEST(ChecksTest, EachValueCheck) {
  // This name is exactly 64 characters, the largest that passes; name64 + "a", 65 characters, is
  // the shortest name that must fail.
  const std::string name64 = std::string(64, 'a');
  static const struct {
    void (*check)(const std::string&);
    const char* what;
  } kinds[] = {
      {pre_check_deadlock_interval, "interval"},
      {pre_check_task_name, "task name"},
      {pre_check_ssh_port, "port"},
      {pre_check_ip_address, "address"},
  };
  // For the interval, "" passes because an absent interval is allowed, and "010" passes as decimal
  // 10. A 26-digit number must be reported as out of range rather than overflow into it.
  const struct {
    int kind;  // index into kinds
    // The text is a std::string rather than a char pointer so that a case can hold an embedded
    // NUL, std::string("a\0b", 3); a C string would end at that NUL.
    std::string text;
    const char* message;  // "" when the value passes
  } cases[] = {
      {0, "", ""},
      {0, "10", ""},
      {0, "60", ""},
      {0, "010", ""},
      {0, "9", kIntervalMsg},
      {0, "61", kIntervalMsg},
      {0, "+10", kIntervalMsg},
      {0, " 10", kIntervalMsg},
      {0, "1.5", kIntervalMsg},
      {0, "99999999999999999999999999", kIntervalMsg},

      {1, name64, ""},
      {1, "a", ""},
      {1, "a.b.", ""},
      {1, "(a+b)-c_d", ""},
      {1, "_Task9", ""},
      {1, name64 + "a", kTaskNameMsg},
      {1, ".a", kTaskNameMsg},
      {1, "", kTaskNameMsg},
      {1, "a b", kTaskNameMsg},
      {1, "a\n", kTaskNameMsg},
      {1, "a/b", kTaskNameMsg},
      {1, "t\xc3\xa9", kTaskNameMsg},
      {1, "+", ""},
      {1, ")(", ""},
      {1, "a.", ""},
      {1, "a\tb", kTaskNameMsg},
      {1, "a*", kTaskNameMsg},
      {1, std::string("a\0b", 3), kTaskNameMsg},

      {2, "1", ""},
      {2, "65535", ""},
      {2, "00080", ""},
      {2, "0", kPortMsg},
      {2, "65536", kPortMsg},
      {2, "-1", kPortMsg},
      {2, "", kPortMsg},
      {2, "18446744073709551617", kPortMsg},
      {2, "99999999999999999999999999999999999999", kPortMsg},

      {3, "0.0.0.0", ""},
      {3, "255.255.255.255", ""},
      {3, "010.001.1.01", ""},
      {3, "256.1.1.1", kAddressMsg},
      {3, "1.1.1.1000", kAddressMsg},
      {3, "1.1.1", kAddressMsg},
      {3, "1.1.1.1.1", kAddressMsg},
      {3, " 1.1.1.1", kAddressMsg},
      {3, "1.1.1.1\n", kAddressMsg},
      {3, "", kAddressMsg},
      {3, "199.249.250.99", ""},
      {3, "0.0.0.00", ""},
      {3, "1.1.1.0255", kAddressMsg},
      {3, "1.1.1.299", kAddressMsg},
      {3, "1..1.1", kAddressMsg},
      {3, ".1.1.1", kAddressMsg},
      {3, "1.1.1.", kAddressMsg},
      {3, "1.1.1.1a", kAddressMsg},
      {3, "1.1.1.-1", kAddressMsg},
      {3, "1,1.1.1", kAddressMsg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kinds[c.kind].what) + ": \"" + c.text + "\"");
    // The function pointer and the std::string argument are passed through the failure_of
    // template, which calls the check once per case.
    EXPECT_EQ(failure_of(kinds[c.kind].check, c.text), c.message);
  }
}

// An empty vector and an empty first word get different messages. A later word is not checked, so
// words with ;, $, || or backticks after a valid path pass.
TEST(ChecksTest, Workload) {
  // This path is "/" plus 4095 letters, 4096 characters in all, and must pass; appending one
  // letter gives 4097 characters, which must fail with the short message.
  const std::string dir4096 = "/" + std::string(4095, 'a');
  const struct {
    std::vector<std::string> words;
    const char* message;  // "" when the workload passes
  } cases[] = {
      {{}, "Workload is empty or type error."},
      {{""}, "Workload cannot be empty"},
      {{"", "/bin/app"}, "Workload cannot be empty"},
      {{"/"}, ""},
      {{"/usr/bin/mpi_app", "-n", "4"}, ""},
      {{"/opt/my-app_1.0/run"}, ""},
      {{"/bin/app", ";rm -rf", "$HOME", "a||b", "`x`"}, ""},
      {{"bin/app"}, kWorkloadLongMsg},
      {{"./app"}, kWorkloadLongMsg},
      {{"/opt/dir./x"}, kWorkloadLongMsg},
      {{"/opt/../x"}, kWorkloadLongMsg},
      {{"/a b"}, kWorkloadCharsMsg},
      {{"/a;b"}, kWorkloadCharsMsg},
      {{"/a|b"}, kWorkloadCharsMsg},
      {{"/\xc3\xa9"}, kWorkloadCharsMsg},
      {{"/a\n"}, kWorkloadCharsMsg},
      {{dir4096}, ""},
      {{dir4096 + "a"}, kWorkloadCharsMsg},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Each word is cut to 40 characters so the 4096-character path does not flood the trace, while
    // the word count and the full length of the first word still tell the cases apart.
    for (const auto& w : c.words) shown += "[" + w.substr(0, 40) + "]";
    SCOPED_TRACE("workload " + shown + " of " + std::to_string(c.words.size()) + " words, first " +
                 std::to_string(c.words.empty() ? 0 : c.words[0].size()) + " chars");
    EXPECT_EQ(failure_of(pre_check_workload, c.words), c.message);
  }
}

// The CommandLine values are static, so they are reset before and after each test; otherwise one
// test's values would leak into the next.
class PreCheckForAgentInputTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_logging_for_test();
    CommandLine::reset();
  }
  void TearDown() override { CommandLine::reset(); }

  // Each value set here passes its own check, so a case fails only through what its spoil function
  // changes.
  static void set_valid_input() {
    CommandLine::deadlock_interval = "30";
    CommandLine::task_name = "mpi_task";
    CommandLine::port = "8080";
    CommandLine::ip = "10.0.0.1";
    CommandLine::workload = {"/usr/bin/app", "--x"};
  }
};

// The cases show the checks running in the order interval, task name, port, address, workload,
// stopping at the first failure. Only that failure's message reaches stderr, with a trailing
// newline. For example, a bad port together with a bad address prints only the port message.
TEST_F(PreCheckForAgentInputTest, ReportsOnlyTheFirstFailure) {
  static const struct {
    const char* label;
    void (*spoil)();  // makes some values invalid
    const char* stderr_text;
  } cases[] = {
      {"all valid", [] {}, ""},
      {"no interval given", [] { CommandLine::deadlock_interval.clear(); }, ""},
      {"bad interval and name",
       [] {
         CommandLine::deadlock_interval = std::string("5");
         CommandLine::task_name = ".x";
       },
       "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.\n"},
      {"missing task name", [] { CommandLine::task_name.reset(); },
       "The task name can contain 1 to 64 characters, including only letters, digits, and special "
       "characters _-+.() and cannot start with a period (.).\n"},
      {"bad port and address",
       [] {
         CommandLine::port = "0";
         CommandLine::ip = "1.2.3";
       },
       "Invalid port number. Enter an integer ranging from 1 to 65535.\n"},
      {"missing address and bad workload",
       [] {
         // Resetting the optional makes the address absent, and an absent address is reported with
         // the same message as a malformed one, before the bad workload is looked at.
         CommandLine::ip.reset();
         CommandLine::workload = {"rel"};
       },
       "Invalid IPv4 address format. Expected: x.x.x.x (0-255 per segment)\n"},
      {"empty workload", [] { CommandLine::workload.clear(); },
       "Workload is empty or type error.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_valid_input();
    c.spoil();
    // Capture begins after the spoiling and just before the call, so only the checks' own output
    // is compared. The result must be true exactly when no stderr text is expected.
    testing::internal::CaptureStderr();
    bool ok = pre_check_for_agent_input();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.stderr_text[0] == '\0');
    EXPECT_EQ(err, c.stderr_text);
  }
}

}  // namespace
}  // namespace agent
