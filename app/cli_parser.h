#pragma once
// A small command-line parser: a declarative definition of a command with
// its options, positional arguments and subcommands, a parser that turns the
// process arguments into matches, and the help, usage and version texts.
//
// Grammar:
//   --name value, --name=value, -n value, -nvalue, -n=value
//   -abc           a cluster of short flags; a value option ends the cluster
//                  and takes the rest of it (or the next argument) as value
//   --             everything after it is positional
//   <subcommand>   the remaining arguments belong to the subcommand
//   help [sub...]  prints the help of the command or of a subcommand
// A value that begins with "-" (other than "-" itself) is refused unless the
// option allows hyphen values. An option with several values per occurrence
// takes the following arguments up to the next option; when it allows hyphen
// values, only "--" or a long option of the command ends its list.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarn::cli {

enum class ValueKind : std::uint8_t {
  Text,    // any text
  U16,     // unsigned decimal number 0..=65535
  U64,     // unsigned 64-bit decimal number
  Choice,  // one of `choices` (shown) or `hidden_choices` (accepted aliases)
};

struct ArgDef {
  std::string id;            // identifier used to read the value back
  char short_name = 0;       // 0: none
  std::string long_name;     // empty: none
  std::string value_name;    // empty: a flag without value
  bool positional = false;   // an optional positional argument (value_name required)
  bool multiple_values = false;      // one or more values per occurrence; occurrences append
  bool allow_hyphen_values = false;  // values may begin with "-"
  bool hidden = false;               // left out of help and usage
  std::string help;
  std::optional<std::string> default_value;
  ValueKind kind = ValueKind::Text;
  std::vector<std::string> choices;
  std::vector<std::string> hidden_choices;
  std::vector<std::string> conflicts_with;  // ids

  bool takes_value() const noexcept { return !value_name.empty(); }
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string version;  // empty: no -V/--version
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;

  const CommandDef* find_subcommand(std::string_view name) const noexcept;
  CommandDef* find_subcommand(std::string_view name) noexcept;
};

// Where a value sits in the process arguments: the index of the argument and
// the byte offset of the value inside it (non-zero for "--name=value" and
// "-nvalue").
struct ValueOrigin {
  std::size_t arg_index = 0;
  std::size_t offset = 0;

  friend bool operator==(const ValueOrigin&, const ValueOrigin&) = default;
};

struct Matches {
  struct Entry {
    std::vector<std::string> values;
    std::vector<ValueOrigin> origins;
    std::size_t occurrences = 0;  // 0: only the default value
  };

  std::map<std::string, Entry, std::less<>> entries;
  std::string subcommand;        // empty when none was given
  std::shared_ptr<Matches> sub;  // the subcommand's matches

  // Given on the command line (a default value does not count).
  bool present(std::string_view id) const;
  // The first value (given or default).
  const std::string* value(std::string_view id) const;
  const Entry* entry(std::string_view id) const;
};

// A parse that does not produce matches: help or version output (exit 0 on
// standard output) or a command-line error (exit 2 on standard error).
class CliError {
 public:
  enum class Kind : std::uint8_t {
    DisplayHelp,
    DisplayVersion,
    UnknownArgument,
    InvalidSubcommand,
    NoValue,
    InvalidValue,
    UnexpectedValue,
    ArgumentConflict,
  };

  CliError() = default;
  CliError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const noexcept { return kind_; }
  // The full text as printed, newline included.
  const std::string& text() const noexcept { return text_; }
  bool is_display() const noexcept { return kind_ == Kind::DisplayHelp || kind_ == Kind::DisplayVersion; }
  int exit_code() const noexcept { return is_display() ? 0 : 2; }

  // Writes the text to standard output (help, version) or standard error.
  void print() const;
  // print(), then ends the process with exit_code().
  [[noreturn]] void exit() const;

 private:
  Kind kind_ = Kind::UnknownArgument;
  std::string text_;
};

// Parses argv (argv[0] is the program name and is not looked at).
Result<Matches, CliError> parse(const CommandDef& root, std::span<const std::string> argv);

// Help of the command at `path` (the root, then subcommand names). The text
// ends with a newline.
std::string render_help(const CommandDef& root, std::span<const std::string> path = {});

}  // namespace quarn::cli
