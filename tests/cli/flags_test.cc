/*
 * Checks command-line parsing, mostly through one fixed set of three flags. The tables send each
 * argument list through parseArgs, which builds a new FlagSet, parses, and gathers the values, the
 * set count, the leftover arguments and the error text into a Parsed. Failing and help cases
 * compare the whole text, so the usage listing is checked along with the message. The setter flag
 * gets a FlagSet of its own because its callback has to record what it was given, and the integer
 * limits are tested on parseFlagInt directly.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace wex {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string input;
  int64_t count = 1;
  bool web = false;
  // Counts distinct flags, not occurrences: -count=0o17 -count=0b101 gives 1, and the later value,
  // 5, is the one kept.
  size_t setCount = 0;
  std::vector<std::string> rest;
  std::string err;
};

// The flags are registered with the addresses of p's fields, so parsing writes straight into the
// result and p has to outlive the parse.
Parsed parseArgs(const std::vector<std::string>& args) {
  Parsed p{};
  // intFlag is given no separate default, so the "(default 1)" in kListing comes from this value,
  // which therefore has to be set before registration.
  p.count = 1;
  FlagSet flags("prog");
  flags.stringFlag("input", &p.input, "Path to the input wex file");
  flags.intFlag("count", &p.count, "Number of clones to generate");
  flags.boolFlag("web", &p.web, "Start web server");
  p.outcome = flags.parse(args, p.err);
  p.setCount = flags.setCount();
  p.rest = flags.rest();
  return p;
}

// Flags are listed by name, not in the order parseArgs registers them (input, count, web). A
// switch shows no type word, and an empty string or a false switch shows no default.
constexpr char kListing[] =
    "Usage of prog:\n"
    "  -count int\n"
    "    \tNumber of clones to generate (default 1)\n"
    "  -input string\n"
    "    \tPath to the input wex file\n"
    "  -web\n"
    "    \tStart web server\n";

// A flag with a value takes the next argument whatever it looks like, so "-input -x" stores "-x".
// A switch takes a value only after an equals sign, so "-web false" turns it on and leaves "false"
// in rest.
TEST(FlagSet, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int64_t count;
    bool web;
    size_t setCount;
    std::vector<std::string> rest;
  } cases[] = {
      {"no arguments", {}, "", 1, false, 0, {}},
      {"value as next argument", {"-input", "a.wex", "-count", "3"}, "a.wex", 3, false, 2, {}},
      {"value after equals", {"-input=a.wex", "-count=3"}, "a.wex", 3, false, 2, {}},
      {"double dash", {"--input", "a.wex", "--count=4"}, "a.wex", 4, false, 2, {}},
      {"next argument taken even with a dash", {"-input", "-x"}, "-x", 1, false, 1, {}},
      {"bare switch", {"-web"}, "", 1, true, 1, {}},
      {"switch does not take the next argument", {"-web", "false"}, "", 1, true, 1, {"false"}},
      {"switch with equals false", {"-web=false"}, "", 1, false, 1, {}},
      {"switch with equals T", {"-web=T"}, "", 1, true, 1, {}},
      {"default value still counts as set", {"-count", "1"}, "", 1, false, 1, {}},
      {"stops at the first non-flag", {"file.wex", "-count", "3"}, "", 1, false, 0,
       {"file.wex", "-count", "3"}},
      {"lone dash is not a flag", {"-", "-web"}, "", 1, false, 0, {"-", "-web"}},
      {"double dash ends the flags", {"-count", "2", "--", "-web"}, "", 2, false, 1, {"-web"}},
      {"hex count", {"-count", "0x10"}, "", 16, false, 1, {}},
      {"octal count with leading zero", {"-count", "010"}, "", 8, false, 1, {}},
      {"0o and 0b prefixes", {"-count=0o17", "-count=0b101"}, "", 5, false, 1, {}},
      {"underscores between digits", {"-count", "1_000"}, "", 1000, false, 1, {}},
      {"negative count", {"-count", "-5"}, "", -5, false, 1, {}},
      {"plus sign", {"-count", "+7"}, "", 7, false, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parseArgs(c.args);
    // ASSERT leaves the whole test, so after a failed parse the remaining cases do not run.
    ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk) << p.err;
    EXPECT_EQ(p.input, c.input);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.web, c.web);
    EXPECT_EQ(p.setCount, c.setCount);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.err, "");
  }
}

TEST(FlagSet, HelpPrintsOnlyTheListing) {
  // parseArgs registers neither h nor help, so FlagSet recognises these names itself, even with a
  // value attached as in "-h=1".
  for (const char* arg : {"-h", "-help", "--help", "-h=1"}) {
    SCOPED_TRACE(arg);
    Parsed p = parseArgs({arg});
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kHelp);
    EXPECT_EQ(p.err, kListing);
  }
}

// The number 9223372036854775808 is INT64_MAX + 1: its digits are well formed, so it reports a
// range error where "1__0" or "0x" reports a parse error.
TEST(FlagSet, ErrorsPrintMessageThenListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-count", "abc"}, "invalid value \"abc\" for flag -count: parse error"},
      {{"-count", "1__0"}, "invalid value \"1__0\" for flag -count: parse error"},
      {{"-count", "_1"}, "invalid value \"_1\" for flag -count: parse error"},
      {{"-count", "0x"}, "invalid value \"0x\" for flag -count: parse error"},
      {{"-count", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -count: value out of range"},
      {{"-count"}, "flag needs an argument: -count"},
      {{"-web=maybe"}, "invalid boolean value \"maybe\" for -web: parse error"},
      {{"---web"}, "bad flag syntax: ---web"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Parsed p = parseArgs(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kError);
    EXPECT_EQ(p.err, c.message + "\n" + kListing);
  }
}

// A flag with its own setter: the value reaches the setter in every form a value can take, a
// refusal fails the parse with the setter's reason, and the listing names its kind "value".
TEST(FlagSet, FuncFlagTakesOrRefusesItsValue) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::vector<std::string> seen;  // values the setter was given
    std::string err;
  } cases[] = {
      {{"-shade", "abc"}, FlagSet::Outcome::kOk, {"abc"}, ""},
      {{"-shade=#123", "--shade", "x"}, FlagSet::Outcome::kOk, {"#123", "x"}, ""},
      {{"-shade="}, FlagSet::Outcome::kOk, {""}, ""},
      {{"-shade", "toolong"}, FlagSet::Outcome::kError, {"toolong"},
       "invalid value \"toolong\" for flag -shade: too long\n"},
      {{"-shade"}, FlagSet::Outcome::kError, {}, "flag needs an argument: -shade\n"},
  };
  const std::string listing =
      "Usage of prog:\n"
      "  -shade value\n"
      "    \tA colour (default fff)\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // A new list for each case, declared before the FlagSet whose setter holds a reference to it.
    std::vector<std::string> seen;
    FlagSet flags("prog");
    flags.funcFlag(
        "shade",
        [&seen](std::string_view value, std::string& reason) {
          // Recorded before the length check, so a refused value such as "toolong" (7 characters)
          // still appears in seen, while "#123" (4) is just accepted.
          seen.emplace_back(value);
          if (value.size() <= 4) return true;
          reason = "too long";
          return false;
        },
        "A colour (default fff)");
    std::string err;
    EXPECT_EQ(flags.parse(c.args, err), c.outcome);
    EXPECT_EQ(seen, c.seen);
    // c.err already ends in a newline, unlike the messages in the test above, so the listing
    // follows directly.
    EXPECT_EQ(err, c.outcome == FlagSet::Outcome::kOk ? "" : c.err + listing);
  }
  // usage() needs no earlier parse and gives the same text that a failed parse appends to its
  // message.
  FlagSet flags("prog");
  flags.funcFlag("shade", [](std::string_view, std::string&) { return true; }, "A colour (default fff)");
  EXPECT_EQ(flags.usage(), listing);
}

TEST(ParseFlagInt, Limits) {
  int64_t v = 0;
  std::string reason;
  // The magnitude of INT64_MIN is one more than INT64_MAX, so the sign has to count in the range
  // check.
  ASSERT_TRUE(parseFlagInt("-9223372036854775808", v, reason));
  EXPECT_EQ(v, INT64_MIN);
  ASSERT_TRUE(parseFlagInt("0x7fffffffffffffff", v, reason));
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_FALSE(parseFlagInt("99999999999999999999999", v, reason));
  EXPECT_EQ(reason, "value out of range");
  // A leading zero selects octal, where 8 is not a digit; this is a parse error, not a range
  // error.
  EXPECT_FALSE(parseFlagInt("08", v, reason));
  EXPECT_EQ(reason, "parse error");
}

}  // namespace
}  // namespace wex
