#include "app/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

// `quarncore-compat` compiles this unit again with QUARN_COMPAT_BUILD=1
// (app/CMakeLists.txt): that program has no Cronet engine, so it has no
// --cronet-version option, and it names itself in its messages.
#ifndef QUARN_COMPAT_BUILD
#define QUARN_COMPAT_BUILD 0
#endif

namespace quarn {

namespace {

cli::ArgDef flag(std::string id, std::string help) {
  cli::ArgDef a;
  a.long_name = id;
  for (char& c : a.long_name) {
    if (c == '_') c = '-';
  }
  a.id = std::move(id);
  a.help = std::move(help);
  return a;
}

cli::ArgDef value(std::string id, std::string value_name, std::string help, cli::ValueKind kind = cli::ValueKind::Text) {
  cli::ArgDef a = flag(std::move(id), std::move(help));
  a.value_name = std::move(value_name);
  a.kind = kind;
  return a;
}

cli::CommandDef login_command() {
  cli::CommandDef c;
  c.name = "login";
  c.about = "Sign in with a Veltrip account";
  cli::ArgDef email;
  email.id = "email";
  email.positional = true;
  email.value_name = "EMAIL";
  email.help = "Account email; prompts when omitted";
  c.args.push_back(std::move(email));
  c.args.push_back(flag("password_stdin", "Read the password from stdin instead of prompting on the terminal"));
  return c;
}

cli::CommandDef start_command() {
  cli::CommandDef c;
  c.name = "start";
  c.about = "Connect to Veltrip and run the proxy engine";
  c.args.push_back(value("proxy_port", "PORT", "Mixed HTTP/SOCKS proxy port [default: 10080; saved setting wins]",
                         cli::ValueKind::U16));
  c.args.push_back(value("controller_port", "PORT",
                         "QuarnCore management API port [default: 10079; saved setting wins]", cli::ValueKind::U16));
  c.args.push_back(flag("allow_lan", "Allow LAN proxy clients [default: disabled]"));
  c.args.push_back(flag("tun", "Enable desktop TUN mode [default: disabled]"));
  c.args.push_back(flag("no_tailscale_compatibility", "Disable Tailscale compatibility [default: enabled]"));
  c.args.push_back(value("tun_interface", "TUN_INTERFACE", "Physical interface used for TUN egress [default: auto-detect]"));
  cli::ArgDef mode = value("mode", "MODE", "Proxy routing mode [default: rule; saved setting wins]", cli::ValueKind::Choice);
  mode.choices = {"rule", "global"};
  c.args.push_back(std::move(mode));
  cli::ArgDef to_proxy = flag("default_to_proxy", "Route unmatched traffic through the selected proxy");
  to_proxy.conflicts_with = {"default_to_direct"};
  c.args.push_back(std::move(to_proxy));
  cli::ArgDef to_direct = flag("default_to_direct", "Route unmatched traffic directly");
  to_direct.conflicts_with = {"default_to_proxy"};
  c.args.push_back(std::move(to_direct));
  cli::ArgDef protocol = value("protocol", "PROTOCOL", "Preferred outbound protocol [default: auto; saved setting wins]",
                                cli::ValueKind::Choice);
  protocol.choices = {"auto", "corvale", "vless", "trojan", "hy2", "tuic", "sudoku", "naive"};
  protocol.hidden_choices = {"http", "hysteria2"};
  c.args.push_back(std::move(protocol));
  c.args.push_back(value("service", "SERVICE", "Service ID; prompts when omitted", cli::ValueKind::U64));
  c.args.push_back(value("line", "LINE", "Route ID or exact route name [default: auto; saved setting wins]"));
  c.args.push_back(flag("no_tui", "Stream core logs instead of opening the TUI [default: TUI]"));
  cli::ArgDef generate = flag("generate", "Write the effective config to ~/.veltrip/config.yaml and exit (admins only)");
  generate.hidden = true;
  c.args.push_back(std::move(generate));
  return c;
}

cli::CommandDef plain_command(std::string name, std::string about) {
  cli::CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

std::optional<std::string> opt_text(const cli::Matches& m, std::string_view id) {
  if (!m.present(id)) return std::nullopt;
  return *m.value(id);
}

std::optional<std::vector<std::string>> opt_list(const cli::Matches& m, std::string_view id) {
  if (!m.present(id)) return std::nullopt;
  return m.entry(id)->values;
}

template <class T>
std::optional<T> opt_number(const cli::Matches& m, std::string_view id) {
  if (!m.present(id)) return std::nullopt;
  // The parser has already checked the range.
  auto n = parse_int<T>(*m.value(id));
  if (!n) return std::nullopt;
  return *n;
}

BusinessCommand read_command(const std::string& name, const cli::Matches& m) {
  if (name == "login") {
    LoginArgs a;
    a.email = opt_text(m, "email");
    a.password_stdin = m.present("password_stdin");
    return BusinessCommand{BusinessCommand::Login{std::move(a)}};
  }
  if (name == "start") {
    StartArgs a;
    a.proxy_port = opt_number<std::uint16_t>(m, "proxy_port");
    a.controller_port = opt_number<std::uint16_t>(m, "controller_port");
    a.allow_lan = m.present("allow_lan");
    a.tun = m.present("tun");
    a.no_tailscale_compatibility = m.present("no_tailscale_compatibility");
    a.tun_interface = opt_text(m, "tun_interface");
    if (auto v = opt_text(m, "mode")) a.mode = parse_proxy_mode_arg(*v);
    a.default_to_proxy = m.present("default_to_proxy");
    a.default_to_direct = m.present("default_to_direct");
    if (auto v = opt_text(m, "protocol")) a.protocol = parse_proxy_protocol_arg(*v);
    a.service = opt_number<std::uint64_t>(m, "service");
    a.line = opt_text(m, "line");
    a.no_tui = m.present("no_tui");
    a.generate = m.present("generate");
    return BusinessCommand{BusinessCommand::Start{std::move(a)}};
  }
  if (name == "logout") return BusinessCommand{BusinessCommand::Logout{}};
  if (name == "website") return BusinessCommand{BusinessCommand::Website{}};
  if (name == "reset") return BusinessCommand{BusinessCommand::Reset{}};
  return BusinessCommand{BusinessCommand::Info{}};
}

}  // namespace

std::string_view BusinessCommand::name() const noexcept {
  static constexpr std::string_view kNames[] = {"login", "start", "logout", "website", "reset", "info"};
  return kNames[value.index()];
}

cli::CommandDef build_command_line() {
  cli::CommandDef root;
  root.name = QUARN_COMPAT_BUILD ? std::string(kProgramName) + "-compat" : std::string(kProgramName);
  root.about = std::string(kProgramAbout);
  root.version = std::string(kProgramVersion);

  cli::ArgDef config = value("config", "CONFIG", "Path to configuration file");
  config.short_name = 'f';
  config.default_value = "config.yaml";
  root.args.push_back(std::move(config));

  cli::ArgDef content = value("config_content", "BASE64",
                               "Base64-encoded configuration content, or '-' to read raw YAML from stdin; takes "
                               "precedence over -f");
  content.short_name = 'c';
  root.args.push_back(std::move(content));

  cli::ArgDef directory = value("directory", "DIRECTORY", "Home directory");
  directory.short_name = 'd';
  root.args.push_back(std::move(directory));

  cli::ArgDef test = flag("test", "Test configuration and exit");
  test.short_name = 't';
  root.args.push_back(std::move(test));

  if (!QUARN_COMPAT_BUILD) {
    cli::ArgDef cronet = flag("cronet_version", "");
    cronet.hidden = true;
    root.args.push_back(std::move(cronet));
  }

  cli::ArgDef proxy = value("system_proxy", "ARG", "Internal system-proxy command and arguments");
  proxy.multiple_values = true;
  proxy.allow_hyphen_values = true;
  proxy.hidden = true;
  root.args.push_back(std::move(proxy));

  cli::ArgDef ipv6 = value("system_ipv6", "ARG", "Internal system-IPv6 command: off, on, or query");
  ipv6.multiple_values = true;
  ipv6.hidden = true;
  root.args.push_back(std::move(ipv6));

  root.subcommands.push_back(login_command());
  root.subcommands.push_back(start_command());
  root.subcommands.push_back(plain_command("logout", "Remove the saved account session"));
  root.subcommands.push_back(plain_command("website", "Open the Veltrip website"));
  root.subcommands.push_back(plain_command("reset", "Remove all Veltrip CLI session and runtime data"));
  root.subcommands.push_back(plain_command("info", "Show the current account and services"));
  return root;
}

std::string full_help_text() { return cli::render_help(build_command_line()); }

Result<Args, cli::CliError> parse_args(std::span<const std::string> argv) {
  const cli::CommandDef root = build_command_line();
  auto parsed = cli::parse(root, argv);
  if (!parsed) return unexpected(std::move(parsed).error());
  const cli::Matches& m = *parsed;

  Args args;
  args.config = *m.value("config");
  args.config_content = opt_text(m, "config_content");
  if (args.config_content) {
    const auto* e = m.entry("config_content");
    if (!e->origins.empty()) args.config_content_origin = e->origins.front();
  }
  args.directory = opt_text(m, "directory");
  args.test = m.present("test");
  args.cronet_version = m.present("cronet_version");
  args.system_proxy = opt_list(m, "system_proxy");
  args.system_ipv6 = opt_list(m, "system_ipv6");
  if (!m.subcommand.empty() && m.sub) args.command = read_command(m.subcommand, *m.sub);
  return args;
}

cli::CliError unavailable_generate_error() {
  cli::CommandDef root = build_command_line();
  cli::CommandDef* start = root.find_subcommand("start");
  if (start != nullptr) {
    for (auto it = start->args.begin(); it != start->args.end(); ++it) {
      if (it->id != "generate") continue;
      cli::ArgDef renamed = std::move(*it);
      start->args.erase(it);
      renamed.long_name = "__admin-generate";
      start->args.push_back(std::move(renamed));
      break;
    }
  }
  const std::vector<std::string> argv{root.name, "start", "--generate"};
  auto parsed = cli::parse(root, argv);
  if (!parsed) return std::move(parsed).error();
  std::fputs("--generate is unavailable in the public start command\n", stderr);
  std::abort();
}

void scrub_argument(int argc, char** argv, cli::ValueOrigin origin) noexcept {
  if (argv == nullptr || argc < 0 || origin.arg_index >= static_cast<std::size_t>(argc)) return;
  char* arg = argv[origin.arg_index];
  if (arg == nullptr) return;
  std::size_t len = std::strlen(arg);
  if (origin.offset >= len) return;
  std::memset(arg + origin.offset, 'x', len - origin.offset);
}

}  // namespace quarn
