#include "app/cli_parser.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace quarn::cli {

namespace {

constexpr std::string_view kHelpHelp = "Print help";
constexpr std::string_view kVersionHelp = "Print version";
constexpr std::string_view kHelpCommandHelp = "Print this message or the help of the given subcommand(s)";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "--config <CONFIG>", "-t", "--system-proxy <ARG>...", "[EMAIL]".
std::string display_name(const ArgDef& a) {
  if (a.positional) return "[" + a.value_name + "]";
  std::string out = !a.long_name.empty() ? "--" + a.long_name : std::string("-") + a.short_name;
  if (a.takes_value()) {
    out += " <" + a.value_name + ">";
    if (a.multiple_values) out += "...";
  }
  return out;
}

// The command names from the root to the command, joined by spaces.
std::string command_path_text(std::span<const CommandDef* const> chain) {
  std::string out;
  for (const CommandDef* c : chain) {
    if (!out.empty()) out.push_back(' ');
    out += c->name;
  }
  return out;
}

std::string usage_line(std::span<const CommandDef* const> chain) {
  const CommandDef& cmd = *chain.back();
  std::string out = command_path_text(chain);
  bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgDef& a) { return !a.positional; });
  // -h is always there; [OPTIONS] is shown when the command has options of
  // its own or a version flag.
  if (has_options || !cmd.version.empty() || !cmd.args.empty()) out += " [OPTIONS]";
  for (const ArgDef& a : cmd.args) {
    if (a.positional && !a.hidden) out += " [" + a.value_name + "]";
  }
  if (!cmd.subcommands.empty()) out += " [COMMAND]";
  return out;
}

std::string error_text(std::span<const CommandDef* const> chain, std::string_view message) {
  std::string out = "error: ";
  out += message;
  out += "\n\nUsage: ";
  out += usage_line(chain);
  out += "\n\nFor more information, try '--help'.\n";
  return out;
}

// Two-column rows with the second column aligned.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) {
    out += "  ";
    out += r.first;
    if (!r.second.empty()) {
      out.append(width - r.first.size() + 2, ' ');
      out += r.second;
    }
    out.push_back('\n');
  }
}

std::string help_text(std::span<const CommandDef* const> chain) {
  const CommandDef& cmd = *chain.back();
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + usage_line(chain) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CommandDef& s : cmd.subcommands) rows.emplace_back(s.name, s.about);
    rows.emplace_back("help", std::string(kHelpCommandHelp));
    out += "\nCommands:\n";
    append_rows(out, rows);
  }

  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  for (const ArgDef& a : cmd.args) {
    if (a.hidden) continue;
    std::string help = a.help;
    if (a.default_value) help += " [default: " + *a.default_value + "]";
    if (a.kind == ValueKind::Choice && !a.choices.empty()) {
      help += " [possible values: ";
      for (std::size_t i = 0; i < a.choices.size(); ++i) {
        if (i) help += ", ";
        help += a.choices[i];
      }
      help += "]";
    }
    if (a.positional) {
      positionals.emplace_back("[" + a.value_name + "]", help);
      continue;
    }
    std::string left = a.short_name ? std::string("-") + a.short_name + (a.long_name.empty() ? "" : ", ") : "    ";
    if (!a.long_name.empty()) left += "--" + a.long_name;
    if (a.takes_value()) left += " <" + a.value_name + ">" + (a.multiple_values ? "..." : "");
    options.emplace_back(std::move(left), std::move(help));
  }
  options.emplace_back("-h, --help", std::string(kHelpHelp));
  if (!cmd.version.empty()) options.emplace_back("-V, --version", std::string(kVersionHelp));

  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positionals);
  }
  out += "\nOptions:\n";
  append_rows(out, options);
  return out;
}

const ArgDef* find_long(const CommandDef& cmd, std::string_view name) {
  for (const ArgDef& a : cmd.args) {
    if (!a.positional && !a.long_name.empty() && a.long_name == name) return &a;
  }
  return nullptr;
}

const ArgDef* find_short(const CommandDef& cmd, char c) {
  for (const ArgDef& a : cmd.args) {
    if (!a.positional && a.short_name == c) return &a;
  }
  return nullptr;
}

// A token that the parser would read as an option of `cmd` ("--" included).
bool is_long_option_of(const CommandDef& cmd, std::string_view tok) {
  if (!starts_with(tok, "--")) return false;
  if (tok == "--") return true;
  std::string_view name = tok.substr(2);
  name = name.substr(0, name.find('='));
  if (name == "help" || (name == "version" && !cmd.version.empty())) return true;
  return find_long(cmd, name) != nullptr;
}

bool looks_like_option(std::string_view tok) { return tok.size() > 1 && tok[0] == '-'; }

class LevelParser {
 public:
  LevelParser(std::vector<const CommandDef*> chain, std::span<const std::string> argv)
      : chain_(std::move(chain)), cmd_(*chain_.back()), argv_(argv) {}

  Result<Matches, CliError> run(std::size_t i) {
    bool trailing = false;
    std::size_t next_positional = 0;
    while (i < argv_.size()) {
      const std::string& tok = argv_[i];
      if (!trailing && tok == "--") {
        trailing = true;
        ++i;
        continue;
      }
      if (!trailing && starts_with(tok, "--")) {
        auto r = long_option(i);
        if (!r) return unexpected(std::move(r).error());
        i = *r;
        continue;
      }
      if (!trailing && looks_like_option(tok)) {
        auto r = short_cluster(i);
        if (!r) return unexpected(std::move(r).error());
        i = *r;
        continue;
      }
      // A plain word: a subcommand, "help", or a positional value.
      if (!trailing && !cmd_.subcommands.empty() && m_.subcommand.empty()) {
        if (tok == "help") return unexpected(help_command(i + 1));
        if (const CommandDef* sub = cmd_.find_subcommand(tok)) {
          auto chain = chain_;
          chain.push_back(sub);
          LevelParser subparser(std::move(chain), argv_);
          auto sm = subparser.run(i + 1);
          if (!sm) return unexpected(std::move(sm).error());
          m_.subcommand = sub->name;
          m_.sub = std::make_shared<Matches>(std::move(*sm));
          break;  // the subcommand took the rest
        }
      }
      const ArgDef* pos = nullptr;
      std::size_t seen = 0;
      for (const ArgDef& a : cmd_.args) {
        if (!a.positional) continue;
        if (seen++ == next_positional) {
          pos = &a;
          break;
        }
      }
      if (pos == nullptr) {
        if (!cmd_.subcommands.empty() && !trailing) {
          return fail(CliError::Kind::InvalidSubcommand, "unrecognized subcommand '" + tok + "'");
        }
        return fail(CliError::Kind::UnknownArgument, "unexpected argument '" + tok + "' found");
      }
      ++next_positional;
      if (auto r = store_value(*pos, tok, ValueOrigin{i, 0}); !r) return unexpected(std::move(r).error());
      ++i;
    }
    if (auto r = check_conflicts(); !r) return unexpected(std::move(r).error());
    for (const ArgDef& a : cmd_.args) {
      if (a.default_value && !m_.entries.contains(a.id)) m_.entries[a.id].values.push_back(*a.default_value);
    }
    return std::move(m_);
  }

 private:
  Unexpected<CliError> fail(CliError::Kind kind, std::string_view message) const {
    return unexpected(CliError(kind, error_text(chain_, message)));
  }

  Unexpected<CliError> display_help(std::span<const CommandDef* const> chain) const {
    return unexpected(CliError(CliError::Kind::DisplayHelp, help_text(chain)));
  }

  // The `help` subcommand: the help of the named (sub)command, or an error
  // for a name that is not one.
  CliError help_command(std::size_t i) const {
    std::vector<const CommandDef*> chain = chain_;
    for (; i < argv_.size(); ++i) {
      const CommandDef* sub = chain.back()->find_subcommand(argv_[i]);
      if (sub == nullptr) {
        return CliError(CliError::Kind::InvalidSubcommand, error_text(chain, "unrecognized subcommand '" + argv_[i] + "'"));
      }
      chain.push_back(sub);
    }
    return CliError(CliError::Kind::DisplayHelp, help_text(chain));
  }

  Result<std::size_t, CliError> long_option(std::size_t i) {
    std::string_view tok = argv_[i];
    std::string_view body = tok.substr(2);
    std::optional<std::string_view> inline_value;
    std::size_t inline_offset = 0;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = body.substr(eq + 1);
      inline_offset = 2 + eq + 1;
      body = body.substr(0, eq);
    }
    if (body == "help") {
      if (inline_value) return fail(CliError::Kind::UnexpectedValue, unexpected_value_text(*inline_value, "--help"));
      return display_help(chain_);
    }
    if (body == "version" && !cmd_.version.empty()) {
      if (inline_value) {
        return fail(CliError::Kind::UnexpectedValue, unexpected_value_text(*inline_value, "--version"));
      }
      return unexpected(CliError(CliError::Kind::DisplayVersion, cmd_.name + " " + cmd_.version + "\n"));
    }
    const ArgDef* def = find_long(cmd_, body);
    if (def == nullptr) return fail(CliError::Kind::UnknownArgument, "unexpected argument '--" + std::string(body) + "' found");
    if (!def->takes_value()) {
      if (inline_value) return fail(CliError::Kind::UnexpectedValue, unexpected_value_text(*inline_value, display_name(*def)));
      if (auto r = store_flag(*def); !r) return unexpected(std::move(r).error());
      return i + 1;
    }
    if (inline_value) return option_values(*def, i + 1, std::string(*inline_value), ValueOrigin{i, inline_offset});
    return option_values(*def, i + 1, std::nullopt, {});
  }

  Result<std::size_t, CliError> short_cluster(std::size_t i) {
    std::string_view tok = argv_[i];
    for (std::size_t j = 1; j < tok.size(); ++j) {
      char c = tok[j];
      if (c == 'h') return display_help(chain_);
      if (c == 'V' && !cmd_.version.empty()) {
        return unexpected(CliError(CliError::Kind::DisplayVersion, cmd_.name + " " + cmd_.version + "\n"));
      }
      const ArgDef* def = find_short(cmd_, c);
      if (def == nullptr) {
        return fail(CliError::Kind::UnknownArgument, "unexpected argument '-" + std::string(1, c) + "' found");
      }
      if (!def->takes_value()) {
        if (j + 1 < tok.size() && tok[j + 1] == '=') {
          return fail(CliError::Kind::UnexpectedValue, unexpected_value_text(tok.substr(j + 2), display_name(*def)));
        }
        if (auto r = store_flag(*def); !r) return unexpected(std::move(r).error());
        continue;
      }
      std::size_t off = j + 1;
      if (off < tok.size() && tok[off] == '=') ++off;
      if (off < tok.size() || (off == tok.size() && off > j + 1)) {
        // "-cVALUE" or "-c=VALUE" (an empty value after "=" is a value).
        return option_values(*def, i + 1, std::string(tok.substr(off)), ValueOrigin{i, off});
      }
      return option_values(*def, i + 1, std::nullopt, {});
    }
    return i + 1;
  }

  // Collects the value(s) of one occurrence of a value option. `first` is the
  // value attached to the option token itself; further values come from the
  // arguments from index `i` on. Returns the index after the last one used.
  Result<std::size_t, CliError> option_values(const ArgDef& def, std::size_t i, std::optional<std::string> first,
                                              ValueOrigin first_origin) {
    if (!def.multiple_values && m_.entries.contains(def.id)) {
      return fail(CliError::Kind::ArgumentConflict,
                  "the argument '" + display_name(def) + "' cannot be used multiple times");
    }
    std::vector<std::pair<std::string, ValueOrigin>> values;
    if (first) values.emplace_back(std::move(*first), first_origin);
    while (i < argv_.size() && (values.empty() || def.multiple_values)) {
      const std::string& tok = argv_[i];
      bool is_value = def.allow_hyphen_values ? !is_long_option_of(cmd_, tok) : !looks_like_option(tok);
      if (!is_value) break;
      values.emplace_back(tok, ValueOrigin{i, 0});
      ++i;
    }
    if (values.empty()) {
      return fail(CliError::Kind::NoValue, "a value is required for '" + display_name(def) + "' but none was supplied");
    }
    for (auto& [v, origin] : values) {
      if (auto r = check_value(def, v); !r) return unexpected(std::move(r).error());
    }
    auto& e = m_.entries[def.id];
    e.occurrences++;
    for (auto& [v, origin] : values) {
      e.values.push_back(std::move(v));
      e.origins.push_back(origin);
    }
    return i;
  }

  Result<void, CliError> store_flag(const ArgDef& def) {
    auto& e = m_.entries[def.id];
    if (e.occurrences > 0) {
      return fail(CliError::Kind::ArgumentConflict,
                  "the argument '" + display_name(def) + "' cannot be used multiple times");
    }
    e.occurrences = 1;
    e.values.push_back("true");
    return {};
  }

  Result<void, CliError> store_value(const ArgDef& def, const std::string& v, ValueOrigin origin) {
    if (auto r = check_value(def, v); !r) return r;
    auto& e = m_.entries[def.id];
    e.occurrences++;
    e.values.push_back(v);
    e.origins.push_back(origin);
    return {};
  }

  Result<void, CliError> check_value(const ArgDef& def, const std::string& v) const {
    const std::string head = "invalid value '" + v + "' for '" + display_name(def) + "'";
    switch (def.kind) {
      case ValueKind::Text:
        return {};
      case ValueKind::U16: {
        auto n = parse_int<std::int64_t>(v);
        if (!n) return fail(CliError::Kind::InvalidValue, head + ": " + std::string(int_error_text(n.error())));
        if (*n < 0 || *n > 65535) {
          return fail(CliError::Kind::InvalidValue, head + ": " + std::to_string(*n) + " is not in 0..=65535");
        }
        return {};
      }
      case ValueKind::U64: {
        auto n = parse_int<std::uint64_t>(v);
        if (!n) return fail(CliError::Kind::InvalidValue, head + ": " + std::string(int_error_text(n.error())));
        return {};
      }
      case ValueKind::Choice: {
        auto in = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), v) != list.end(); };
        if (in(def.choices) || in(def.hidden_choices)) return {};
        std::string msg = head + "\n  [possible values: ";
        for (std::size_t k = 0; k < def.choices.size(); ++k) {
          if (k) msg += ", ";
          msg += def.choices[k];
        }
        msg += "]";
        return fail(CliError::Kind::InvalidValue, msg);
      }
    }
    return {};
  }

  Result<void, CliError> check_conflicts() const {
    for (const ArgDef& a : cmd_.args) {
      if (!m_.present(a.id)) continue;
      for (const std::string& other_id : a.conflicts_with) {
        if (!m_.present(other_id)) continue;
        auto other = std::find_if(cmd_.args.begin(), cmd_.args.end(), [&](const ArgDef& x) { return x.id == other_id; });
        if (other == cmd_.args.end()) continue;
        return fail(CliError::Kind::ArgumentConflict,
                    "the argument '" + display_name(a) + "' cannot be used with '" + display_name(*other) + "'");
      }
    }
    return {};
  }

  static std::string unexpected_value_text(std::string_view value, std::string_view arg) {
    return "unexpected value '" + std::string(value) + "' for '" + std::string(arg) + "' found; no more were expected";
  }

  std::vector<const CommandDef*> chain_;
  const CommandDef& cmd_;
  std::span<const std::string> argv_;
  Matches m_;
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

const CommandDef* CommandDef::find_subcommand(std::string_view n) const noexcept {
  for (const CommandDef& s : subcommands) {
    if (s.name == n) return &s;
  }
  return nullptr;
}

CommandDef* CommandDef::find_subcommand(std::string_view n) noexcept {
  for (CommandDef& s : subcommands) {
    if (s.name == n) return &s;
  }
  return nullptr;
}

bool Matches::present(std::string_view id) const {
  auto it = entries.find(id);
  return it != entries.end() && it->second.occurrences > 0;
}

const std::string* Matches::value(std::string_view id) const {
  auto it = entries.find(id);
  if (it == entries.end() || it->second.values.empty()) return nullptr;
  return &it->second.values.front();
}

const Matches::Entry* Matches::entry(std::string_view id) const {
  auto it = entries.find(id);
  return it == entries.end() ? nullptr : &it->second;
}

void CliError::print() const {
  std::fflush(stdout);
  write_all(exit_code() == 0 ? STDOUT_FILENO : STDERR_FILENO, text_);
}

void CliError::exit() const {
  print();
  // std::exit runs the exit handlers, which flush what the process logged.
  std::exit(exit_code());
}

Result<Matches, CliError> parse(const CommandDef& root, std::span<const std::string> argv) {
  LevelParser parser({&root}, argv);
  return parser.run(1);
}

std::string render_help(const CommandDef& root, std::span<const std::string> path) {
  std::vector<const CommandDef*> chain{&root};
  for (const std::string& name : path) {
    const CommandDef* sub = chain.back()->find_subcommand(name);
    if (sub == nullptr) break;
    chain.push_back(sub);
  }
  return help_text(chain);
}

}  // namespace quarn::cli
