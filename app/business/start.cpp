#include "app/business/start.h"

#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/log_level.h"
#include "app/business/business.h"
#include "common/blocking.h"
#include "common/io_error.h"
#include "common/log.h"
#include "common/task_set.h"
#include "common/tuning.h"
#include "common/unicode.h"

namespace quarn::business {

namespace {

std::string os_text(int err) { return IoError::from_errno(err).to_string(); }

bool service_has_id(const Json& service, std::uint64_t id) {
  return service.is_mapping() && service_id_of(service) == id;
}

const Json* find_service(const Json& services, std::uint64_t id) {
  for (const Json& s : services.items()) {
    if (service_has_id(s, id)) return &s;
  }
  return nullptr;
}

bool active(const Json& service) {
  if (!service.is_mapping()) return false;
  const Json* status = service.find("status");
  return status != nullptr && status->is_string() && ascii_iequals(status->text(), "on");
}

// The menu's answer: a number from 1 to `count`.
std::optional<std::size_t> menu_choice(std::string_view text, std::size_t count) {
  const Json as_text = Json::string(std::string(text));
  const auto n = unsigned_value(&as_text);
  if (!n || *n == 0 || *n > count) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

Result<void, ChainError> change_directory(const std::filesystem::path& root) {
  const std::string& native = root.native();
  const std::string failed = fmt::format("failed to set cwd to {}", root.string());
  if (native.find('\0') != std::string::npos) {
    return unexpected(ChainError::with_causes(failed, {"path contains a NUL byte"}));
  }
  if (::chdir(native.c_str()) != 0) return unexpected(ChainError::with_causes(failed, {os_text(errno)}));
  return {};
}

// The service and its lines, requested at the same time; the first failure
// ends the wait and drops the other request.
using Fetched = std::pair<int, Result<std::vector<Json>, ChainError>>;

Task<Fetched> fetch_service(std::shared_ptr<const QuarnApiClient> client, std::uint64_t user, std::uint64_t id) {
  auto service = co_await client->service(user, id);
  if (!service) co_return Fetched{0, unexpected(std::move(service).error())};
  std::vector<Json> one;
  one.push_back(std::move(*service));
  co_return Fetched{0, std::move(one)};
}

Task<Fetched> fetch_lines(std::shared_ptr<const QuarnApiClient> client, std::uint64_t user, std::uint64_t id) {
  auto lines = co_await client->lines(user, id);
  if (!lines) co_return Fetched{1, unexpected(std::move(lines).error())};
  co_return Fetched{1, std::move(*lines)};
}

Task<Result<std::pair<Json, std::vector<Json>>, ChainError>> service_and_lines(
    std::shared_ptr<const QuarnApiClient> client, std::uint64_t user, std::uint64_t id) {
  TaskSet<Fetched> set(co_await boost::asio::this_coro::executor, 2);
  set.spawn(fetch_service(client, user, id));
  set.spawn(fetch_lines(client, user, id));
  std::optional<Json> service;
  std::optional<std::vector<Json>> lines;
  while (set.running() > 0) {
    auto outcome = co_await set.next();
    if (!outcome) std::rethrow_exception(outcome.error());
    auto& [which, result] = *outcome;
    if (!result) co_return unexpected(std::move(result).error());
    if (which == 0) {
      service = std::move(result->front());
    } else {
      lines = std::move(*result);
    }
  }
  co_return std::pair<Json, std::vector<Json>>(std::move(*service), std::move(*lines));
}

// The blocking steps, each built outside the coroutine and handed over
// whole.
Task<Result<void, ChainError>> ensure_root_task(BusinessPaths paths) {
  return run_blocking([paths = std::move(paths)] { return paths.ensure_root(); });
}
Task<Result<BusinessSettings, ChainError>> load_settings_task(BusinessPaths paths) {
  return run_blocking([paths = std::move(paths)] { return paths.load_settings(); });
}
Task<Result<void, ChainError>> save_settings_task(BusinessPaths paths, BusinessSettings settings) {
  return run_blocking(
      [paths = std::move(paths), settings = std::move(settings)] { return paths.save_settings(settings); });
}
Task<Result<std::filesystem::path, ChainError>> write_config_task(BusinessPaths paths, std::string text) {
  return run_blocking([paths = std::move(paths), text = std::move(text)] { return paths.write_generated_config(text); });
}
Task<Result<void, ChainError>> secret_file_task(BusinessPaths paths, std::string secret) {
  return run_blocking([paths = std::move(paths), secret = std::move(secret)] {
    return write_private_atomic(paths.controller_secret_path(), secret);
  });
}
Task<Result<std::uint64_t, ChainError>> choose_task(Json services, std::optional<std::uint64_t> requested,
                                                    std::optional<std::uint64_t> saved, MenuIo io) {
  return run_blocking([services = std::move(services), requested, saved, io = std::move(io)] {
    return choose_service_id(services, requested, saved, io);
  });
}
Task<Result<GeneratedConfig, ChainError>> generate_task(Json service, std::vector<Json> lines, ConfigOptions options,
                                                        InterfaceLister interfaces) {
  // The interface listing blocks; the rest is quick.
  return run_blocking([service = std::move(service), lines = std::move(lines), options = std::move(options),
                       interfaces = std::move(interfaces)] {
    return generate_config(service, lines, options, interfaces);
  });
}

std::string account_label(const AccountSession& session, std::uint64_t user) {
  if (session.email && !trim_unicode_space(*session.email).empty()) return *session.email;
  return fmt::format("User #{}", user);
}

// Outside text goes into the log escaped.
void log_unverified(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    log::emit(log::Level::Info, kStartTarget,
              fmt::format("proxy {} does not verify its server's certificate (skip-cert-verify)", quote_debug(name)));
  }
}

}  // namespace

MenuIo standard_menu_io() {
  MenuIo io;
  io.interactive = [] { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; };
  io.read_line = [] { return read_stdin_line(); };
  io.write = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return io;
}

StartEnvironment standard_start_environment(Endpoints endpoints) {
  StartEnvironment env;
  env.endpoints = std::move(endpoints);
  env.stdout_is_terminal = [] { return ::isatty(STDOUT_FILENO) == 1; };
  return env;
}

std::optional<std::uint64_t> service_id_of(const Json& service) {
  if (!service.is_mapping()) return std::nullopt;
  return unsigned_value(service.find("id"));
}

Result<std::string, ChainError> service_label(const Json& service) {
  if (const Json* cate = service.find("cate"); cate && cate->is_string()) {
    const std::string_view t = trim_unicode_space(cate->text());
    if (!t.empty()) return std::string(t);
  }
  return chain_fail("service does not contain cate");
}

Result<std::uint64_t, ChainError> choose_service_id(const Json& services, std::optional<std::uint64_t> requested,
                                                    std::optional<std::uint64_t> saved, const MenuIo& io) {
  if (requested) {
    if (find_service(services, *requested) == nullptr) {
      return chain_fail(fmt::format("service {} is not available for this account", *requested));
    }
    return *requested;
  }
  if (!io.interactive || !io.interactive()) {
    return chain_fail("service selection requires a terminal; specify `--service <ID>`");
  }
  std::vector<const Json*> offered;
  for (const Json& s : services.items()) {
    if (active(s)) offered.push_back(&s);
  }
  if (offered.empty()) return chain_fail("this account has no active service");
  std::size_t fallback = 0;
  if (saved) {
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (service_has_id(*offered[i], *saved)) {
        fallback = i;
        break;
      }
    }
  }
  std::string menu = "Select a service:\n";
  for (std::size_t i = 0; i < offered.size(); ++i) {
    auto label = service_label(*offered[i]);
    if (!label) return unexpected(std::move(label).error());
    menu += fmt::format("  {}) {}\n", i + 1, *label);
  }
  io.write(menu);
  std::size_t picked = 0;
  for (;;) {
    io.write(fmt::format("Service [{}]: ", fallback + 1));
    auto line = io.read_line();
    if (!line) return unexpected(std::move(line).error());
    if (!*line) return chain_fail("service selection ended before a choice was entered");
    const std::string_view answer = trim_unicode_space(**line);
    if (answer.empty()) {
      picked = fallback;
      break;
    }
    if (auto n = menu_choice(answer, offered.size())) {
      picked = *n - 1;
      break;
    }
    io.write(fmt::format("Enter a number from 1 to {}.\n", offered.size()));
  }
  auto id = service_id_of(*offered[picked]);
  if (!id) return chain_fail("selected service does not contain an ID");
  return *id;
}

std::string new_controller_secret() {
  unsigned char bytes[32];
  // The system source directly when the library's generator fails; a
  // start never runs with a guessable secret.
  if (RAND_bytes(bytes, sizeof bytes) != 1 && ::getentropy(bytes, sizeof bytes) != 0) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

Task<Result<StartPlan, ChainError>> prepare_start(StartArgs args, BusinessPaths paths, api::LogSender logs,
                                                  StartEnvironment env) {
  if (auto made = co_await ensure_root_task(paths); !made) co_return unexpected(std::move(made).error());
  if (auto cwd = change_directory(paths.root()); !cwd) co_return unexpected(std::move(cwd).error());

  auto stored = co_await load_session_task(paths);
  if (!stored) co_return unexpected(std::move(stored).error());
  auto device = co_await device_id_task(paths);
  if (!device) co_return unexpected(std::move(device).error());
  auto created = QuarnApiClient::create(env.endpoints, *device, stored->jwt_token);
  if (!created) co_return unexpected(std::move(created).error());
  auto client = std::make_shared<const QuarnApiClient>(std::move(*created));

  auto session = co_await client->refresh_session();
  if (!session) co_return unexpected(std::move(session).error());
  auto user = check_refreshed(*session);
  if (!user) co_return unexpected(std::move(user).error());
  if (auto saved = co_await save_session_task(paths, *session); !saved) co_return unexpected(std::move(saved).error());

  StartPlan plan;
  if (args.generate && !session->admin.value_or(false)) {
    plan.kind = StartPlan::Kind::GenerateRefused;
    co_return plan;
  }

  auto services = co_await client->services(*user);
  if (!services) co_return unexpected(std::move(services).error());
  auto settings = co_await load_settings_task(paths);
  if (!settings) co_return unexpected(std::move(settings).error());
  auto chosen = co_await choose_task(*services, args.service, settings->service_id, env.menu);
  if (!chosen) co_return unexpected(std::move(chosen).error());
  const Json* listed = find_service(*services, *chosen);
  if (listed == nullptr) co_return chain_fail(fmt::format("service {} disappeared from the account response", *chosen));
  auto label = service_label(*listed);
  if (!label) co_return unexpected(std::move(label).error());

  auto fetched = co_await service_and_lines(client, *user, *chosen);
  if (!fetched) co_return unexpected(std::move(fetched).error());
  auto& [service, lines] = *fetched;

  if (args.default_to_proxy && args.default_to_direct) co_return chain_fail("default route flags must not be combined");
  ConfigOptions options;
  options.proxy_port = args.proxy_port.value_or(settings->proxy_port.value_or(10080));
  options.controller_port = args.controller_port.value_or(settings->controller_port.value_or(10079));
  options.tun_interface = args.tun_interface ? args.tun_interface : settings->tun_interface;
  options.line = args.line ? args.line : settings->line_id;
  options.mode = args.mode.value_or(settings->mode.value_or(ProxyMode::Rule));
  options.protocol = args.protocol.value_or(settings->protocol.value_or(ProxyProtocol::Auto));
  options.allow_lan = args.allow_lan;
  options.tun = args.tun;
  options.tailscale_compatibility = !args.no_tailscale_compatibility;
  options.final_rule = args.default_to_proxy    ? FinalRule::Proxy
                       : args.default_to_direct ? FinalRule::Direct
                                                : FinalRule::Keep;
  options.secret = new_controller_secret();
  const std::string secret = options.secret;

  auto generated = co_await generate_task(service, lines, options, env.interfaces);
  if (!generated) co_return unexpected(std::move(generated).error());
  const LineChoice& line = generated->lines[generated->line_index];

  BusinessSettings next;
  next.service_id = *chosen;
  next.line_id = line.id;
  next.proxy_port = options.proxy_port;
  next.controller_port = options.controller_port;
  next.tun_interface = options.tun_interface;
  next.mode = options.mode;
  next.protocol = generated->protocol;
  if (auto saved = co_await save_settings_task(paths, next); !saved) co_return unexpected(std::move(saved).error());

  if (args.generate) {
    auto written = co_await write_config_task(paths, generated->yaml);
    if (!written) co_return unexpected(std::move(written).error());
    plan.kind = StartPlan::Kind::Generated;
    plan.config_path = written->string();
    co_return plan;
  }

  const bool with_tui = !args.no_tui;
  if (with_tui && !(env.stdout_is_terminal && env.stdout_is_terminal())) {
    co_return chain_fail("TUI requires an interactive terminal; use `quarncore start --no-tui`");
  }

  BusinessTelemetryContext context;
  context.paths = paths;
  context.token = session->jwt_token;
  context.device_id = *device;
  context.service_label = *label;
  context.line_id = line.id;
  context.line_name = line.name;
  context.user_id = *user;
  context.service_id = *chosen;
  context.port = options.proxy_port;
  context.controller_port = options.controller_port;
  context.mode = options.mode;
  context.tun_mode = options.tun;
  context.allow_lan = options.allow_lan;
  context.tui_enabled = with_tui;
  context.protocol = generated->protocol;
  plan.telemetry = std::move(context);

  if (with_tui) {
    auto website = website_url(&*session, env.endpoints.site_host);
    if (!website) co_return unexpected(std::move(website).error());
    BusinessTui tui;
    tui.settings = next;
    tui.account_label = account_label(*session, *user);
    tui.service_label = *label;
    tui.website = std::move(*website);
    tui.lines = generated->lines;
    tui.paths = paths;
    tui.selected_line = generated->line_index;
    tui.controller_port = options.controller_port;
    tui.proxy_port = options.proxy_port;
    tui.mode = options.mode;
    tui.tun = options.tun;
    tui.protocol = generated->protocol;
    tui.controller_secret = secret;
    // Subscribed before the document loads, so that the UI shows the
    // engine's whole start.
    if (logs) tui.log_receiver = logs->subscribe();
    plan.tui = std::move(tui);
  }

  // The controller answers only with the secret; the user's own tools find
  // it beside the settings, readable by the owner alone.
  if (auto kept = co_await secret_file_task(paths, secret); !kept) co_return unexpected(std::move(kept).error());

  set_home_dir(paths.root());
  plan.config_path = lossy_utf8(paths.config_path().string());
  auto built = co_await config::load_config_from_str_at_path(generated->yaml, plan.config_path);
  if (!built) co_return unexpected(std::move(built).error());
  auto level = api::parse_runtime_log_level(built->log_level);
  if (!level) co_return unexpected(ChainError(std::move(level).error()));
  api::apply_runtime_log_level(level->code);
  log::emit(log::Level::Info, kStartTarget, "Config generated in memory from Veltrip account data");
  log_unverified(generated->unverified_proxies);
  plan.config = std::move(*built);
  co_return plan;
}

}  // namespace quarn::business
