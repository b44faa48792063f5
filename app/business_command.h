#pragma once
// The account subcommands of the command line and their arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarn {

// Routing mode of an account start: "rule" or "global".
enum class ProxyMode : std::uint8_t { Rule = 0, Global = 1 };

// Preferred outbound protocol of an account start, in preference order.
enum class ProxyProtocol : std::uint8_t {
  Auto = 0,
  Corvale = 1,
  Vless = 2,
  Trojan = 3,
  Hysteria2 = 4,
  Tuic = 5,
  Sudoku = 6,
  Naive = 7,
};

std::string_view proxy_mode_name(ProxyMode mode) noexcept;  // "rule", "global"
// The command-line value of a protocol: "auto", "corvale", ..., "hy2", ...
std::string_view proxy_protocol_arg_name(ProxyProtocol protocol) noexcept;
std::optional<ProxyMode> parse_proxy_mode_arg(std::string_view text) noexcept;
// The settings file's form of a protocol: the command-line values, except
// "hysteria2" for Hysteria2 ("hy2" is not one of them); no aliases.
std::string_view proxy_protocol_json_name(ProxyProtocol protocol) noexcept;
std::optional<ProxyProtocol> parse_proxy_protocol_json(std::string_view text) noexcept;
// What messages show: "Auto", "Corvale", "VLESS", "Trojan", "HY2", "TUIC",
// "Sudoku", "Naive".
std::string_view proxy_protocol_label(ProxyProtocol protocol) noexcept;
// Accepts the command-line values and the aliases "http" (corvale) and
// "hysteria2" (hy2).
std::optional<ProxyProtocol> parse_proxy_protocol_arg(std::string_view text) noexcept;

struct LoginArgs {
  std::optional<std::string> email;
  bool password_stdin = false;

  friend bool operator==(const LoginArgs&, const LoginArgs&) = default;
};

struct StartArgs {
  std::optional<std::uint16_t> proxy_port;
  std::optional<std::uint16_t> controller_port;
  bool allow_lan = false;
  bool tun = false;
  bool no_tailscale_compatibility = false;
  std::optional<std::string> tun_interface;
  std::optional<ProxyMode> mode;
  bool default_to_proxy = false;
  bool default_to_direct = false;
  std::optional<ProxyProtocol> protocol;
  std::optional<std::uint64_t> service;
  std::optional<std::string> line;
  bool no_tui = false;
  bool generate = false;

  friend bool operator==(const StartArgs&, const StartArgs&) = default;
};

// One account subcommand with its arguments. The alternatives are in the
// order of the help listing.
struct BusinessCommand {
  struct Login {
    LoginArgs args;
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct Start {
    StartArgs args;
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Logout {
    friend bool operator==(const Logout&, const Logout&) = default;
  };
  struct Website {
    friend bool operator==(const Website&, const Website&) = default;
  };
  struct Reset {
    friend bool operator==(const Reset&, const Reset&) = default;
  };
  struct Info {
    friend bool operator==(const Info&, const Info&) = default;
  };

  std::variant<Login, Start, Logout, Website, Reset, Info> value;

  // The subcommand's name: "login", "start", ...
  std::string_view name() const noexcept;

  friend bool operator==(const BusinessCommand&, const BusinessCommand&) = default;
};

}  // namespace quarn
