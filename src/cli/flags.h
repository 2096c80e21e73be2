// Command-line flags in the conventional single-dash form: "-name value", "-name=value",
// "--name" works as well; a switch is on when given bare and takes a value only after "=".
// Parsing stops at the first argument that is not a flag, or after a lone "--".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wex {

class FlagSet {
 public:
  enum class Outcome {
    kOk,     // all flags parsed
    kHelp,   // -h or -help: the listing has been printed
    kError,  // undefined flag or bad value: message and listing have been printed
  };

  // `program` is the name printed in the listing (the first process argument).
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a flag; the pointed-to variable holds the default and receives the value.
  void stringFlag(std::string name, std::string* target, std::string help);
  void intFlag(std::string name, int64_t* target, std::string help);
  void boolFlag(std::string name, bool* target, std::string help);
  // A flag whose value `set` takes: it returns false with a reason to refuse the value, which
  // fails the parse like a number that does not parse. The listing shows "value" as its kind
  // and no default (put one in `help`).
  using Setter = std::function<bool(std::string_view value, std::string& reason)>;
  void funcFlag(std::string name, Setter set, std::string help);

  // Parses `args` (the arguments after the program name). Messages and the listing go to
  // `errOut`, the caller's standard error.
  Outcome parse(const std::vector<std::string>& args, std::string& errOut);

  // The listing: "Usage of <program>:" and one entry per flag in name order.
  std::string usage() const;

  // Number of flags given on the command line, defaults included.
  size_t setCount() const { return set_.size(); }
  // Arguments left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  enum class Kind { kString, kInt, kBool, kFunc };
  struct Flag {
    Kind kind;
    void* target;  // unused for kFunc
    Setter set;    // kFunc only
    std::string help;
    std::string defaultText;  // shown as "(default ...)" when not the zero value
  };

  // Stores `value` into the flag; returns the reason on failure ("parse error").
  bool setValue(Flag& flag, std::string_view value, std::string& reason);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> set_;
  std::vector<std::string> rest_;
};

// Parses an integer in decimal or with a base prefix (0x, 0o, 0b, or a leading 0 for octal),
// with an optional sign; "_" may separate digits after a base prefix.
// Returns false with `reason` "parse error" or "value out of range".
bool parseFlagInt(std::string_view text, int64_t& out, std::string& reason);

// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
bool parseFlagBool(std::string_view text, bool& out);

}  // namespace wex
