#include "app/business/business.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "common/blocking.h"
#include "common/io_error.h"
#include "app/business/config.h"
#include "common/unicode.h"

extern char** environ;

namespace quarn::business {


namespace {

std::string os_text(int err) { return IoError::from_errno(err).to_string(); }

// Zeroes a string's bytes before it is freed (the password and the body
// that carried it).
void wipe(std::string& s) noexcept {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

Result<void, ChainError> require_utf8(std::string_view text) {
  if (check_utf8(text)) return chain_fail("stream did not contain valid UTF-8");
  return {};
}

// ---- Terminal -----------------------------------------------------------------

// While the password prompt has echo off: the terminal and its settings
// before, for the SIGINT handler to put back before the process ends.
std::atomic<int> g_prompt_tty{-1};
termios g_prompt_saved{};
struct sigaction g_prompt_old_int {};

void restore_echo_on_interrupt(int sig) {
  const int fd = g_prompt_tty.load();
  if (fd >= 0) ::tcsetattr(fd, TCSAFLUSH, &g_prompt_saved);
  ::sigaction(sig, &g_prompt_old_int, nullptr);
  ::raise(sig);
}

// One line from the terminal with echo off; the line feed is not part of it.
Result<std::string, ChainError> read_password_from_tty() {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return unexpected(ChainError(os_text(errno)));
  static constexpr std::string_view kPrompt = "Password: ";
  if (::write(fd, kPrompt.data(), kPrompt.size()) < 0) {
    const int err = errno;
    ::close(fd);
    return unexpected(ChainError(os_text(err)));
  }
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    const int err = errno;
    ::close(fd);
    return unexpected(ChainError(os_text(err)));
  }
  g_prompt_saved = saved;
  g_prompt_tty.store(fd);
  struct sigaction on_int {};
  on_int.sa_handler = restore_echo_on_interrupt;
  sigemptyset(&on_int.sa_mask);
  ::sigaction(SIGINT, &on_int, &g_prompt_old_int);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
    const int err = errno;
    g_prompt_tty.store(-1);
    ::sigaction(SIGINT, &g_prompt_old_int, nullptr);
    ::close(fd);
    return unexpected(ChainError(os_text(err)));
  }
  std::string line;
  int err = 0;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  ::explicit_bzero(&quiet, sizeof quiet);
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  g_prompt_tty.store(-1);
  ::sigaction(SIGINT, &g_prompt_old_int, nullptr);
  ::close(fd);
  if (err != 0) {
    wipe(line);
    return unexpected(ChainError(os_text(err)));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (auto u = require_utf8(line); !u) {
    wipe(line);
    return unexpected(std::move(u).error());
  }
  return line;
}

Result<std::string, ChainError> read_email(const std::optional<std::string>& given) {
  std::string email;
  if (given) {
    email = std::string(trim(*given));
  } else {
    std::fputs("Email: ", stdout);
    std::fflush(stdout);
    auto line = read_stdin_line();
    if (!line) return unexpected(std::move(line).error());
    email = std::string(trim(line->value_or(std::string())));
  }
  if (email.empty()) return chain_fail("email must not be empty");
  return email;
}

Result<std::string, ChainError> read_password(bool from_stdin) {
  std::string password;
  if (from_stdin) {
    char buf[4096];
    for (;;) {
      const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
      password.append(buf, n);
      if (n < sizeof buf) break;
    }
    ::explicit_bzero(buf, sizeof buf);
    if (auto u = require_utf8(password); !u) {
      wipe(password);
      return unexpected(std::move(u).error());
    }
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  } else {
    auto line = read_password_from_tty();
    if (!line) return unexpected(std::move(line).error());
    password = std::move(*line);
  }
  if (password.empty()) return chain_fail("password must not be empty");
  return password;
}

// ---- Opener ---------------------------------------------------------------------

Result<void, ChainError> run_opener(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) return unexpected(ChainError::with_causes("failed to open " + url, {os_text(rc)}));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(ChainError::with_causes("failed to open " + url, {os_text(errno)}));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const std::string shown = WIFSIGNALED(status) ? fmt::format("signal: {}", WTERMSIG(status))
                                                : fmt::format("exit status: {}", WEXITSTATUS(status));
  return chain_fail("browser opener exited with status " + shown);
}

// ---- Report ---------------------------------------------------------------------

std::string service_id_text(const yaml::Node* id) {
  const auto n = unsigned_value(id);
  return n ? std::to_string(*n) : std::string("?");
}

std::string member_text(const yaml::Node* v, std::string_view fallback) {
  if (v != nullptr && v->is_string()) return v->text();
  return std::string(fallback);
}

// Finds the first member of the name in an object item.
const yaml::Node* member_of(const yaml::Node& item, std::string_view key) {
  if (!item.is_mapping()) return nullptr;
  for (const yaml::Entry& e : item.entries()) {
    if (e.key.text() == key) return &e.value;
  }
  return nullptr;
}

// The blocking steps as tasks. Each is built here, outside the coroutines,
// and handed over whole: a closure made inside a co_await expression is not
// copied soundly by the compiler.
Task<Result<std::string, ChainError>> email_task(std::optional<std::string> given) {
  return run_blocking([given = std::move(given)] { return read_email(given); });
}
Task<Result<std::string, ChainError>> password_task(bool from_stdin) {
  return run_blocking([from_stdin] { return read_password(from_stdin); });
}
Task<bool> regular_file_task(std::filesystem::path path) {
  return run_blocking([path = std::move(path)] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}
Task<Result<void, ChainError>> opener_task(std::string url) {
  return run_blocking([url = std::move(url)] { return run_opener(url); });
}

// load_session, device_id and the client with the stored token.
Task<Result<QuarnApiClient, ChainError>> signed_in_client(const BusinessPaths& paths, const Endpoints& endpoints) {
  auto stored = co_await load_session_task(paths);
  if (!stored) co_return unexpected(std::move(stored).error());
  auto device = co_await device_id_task(paths);
  if (!device) co_return unexpected(std::move(device).error());
  co_return QuarnApiClient::create(endpoints, *device, stored->jwt_token);
}

}  // namespace

Result<std::optional<std::string>, ChainError> read_stdin_line() {
  std::string line;
  bool any = false;
  for (int c = std::getc(stdin); c != EOF; c = std::getc(stdin)) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!any) {
    if (std::ferror(stdin)) return unexpected(ChainError(os_text(errno)));
    return std::optional<std::string>();
  }
  if (auto u = require_utf8(line); !u) return unexpected(std::move(u).error());
  return std::optional<std::string>(std::move(line));
}

Result<std::uint64_t, ChainError> check_refreshed(const AccountSession& s) {
  auto id = s.account_user_id();
  if (!id) return unexpected(std::move(id).error());
  if (trim(s.jwt_token).empty()) return chain_fail("session response does not contain jwt_token");
  return *id;
}

Task<Result<AccountSession, ChainError>> load_session_task(BusinessPaths paths) {
  return run_blocking([paths = std::move(paths)] { return paths.load_session(); });
}
Task<Result<std::string, ChainError>> device_id_task(BusinessPaths paths) {
  return run_blocking([paths = std::move(paths)] { return paths.device_id(); });
}
Task<Result<void, ChainError>> save_session_task(BusinessPaths paths, AccountSession session) {
  return run_blocking([paths = std::move(paths), session = std::move(session)] { return paths.save_session(session); });
}

std::string service_line(const yaml::Node& item) {
  const yaml::Node* name = member_of(item, "name");
  const std::string name_text =
      name != nullptr ? member_text(name, "Service") : member_text(member_of(item, "plan_name"), "Service");
  return fmt::format("  {}: {} [{}] expires {}", service_id_text(member_of(item, "id")), name_text,
                     member_text(member_of(item, "status"), "unknown"), member_text(member_of(item, "valid_to"), "-"));
}

Result<std::string, ChainError> website_url(const AccountSession* session, const std::string& site_host) {
  std::string text;
  if (session != nullptr && session->site_domain) text = std::string(trim(*session->site_domain));
  if (text.empty()) text = site_host;
  if (text.find("://") == std::string::npos) text = "https://" + text;
  const auto sep = text.find("://");
  // The authority: what follows "://" up to the path, query or fragment.
  std::string_view authority = std::string_view(text).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A text that is no URL (a scheme alone among them: "https://" has no
  // host to parse) is invalid; a URL that parses without a host has none.
  auto url = config::Url::parse(text);
  if (!url) return unexpected(ChainError::with_causes("session contains an invalid site_domain", {url.error()}));
  if (authority.empty() || authority.starts_with(':') || url->host.empty()) {
    return chain_fail("session site_domain does not contain a host");
  }
  return fmt::format("https://{}/", url->host);
}

Task<Result<AccountSession, ChainError>> login(BusinessPaths paths, LoginArgs args, Endpoints endpoints) {
  auto email = co_await email_task(args.email);
  if (!email) co_return unexpected(std::move(email).error());
  auto password = co_await password_task(args.password_stdin);
  if (!password) co_return unexpected(std::move(password).error());
  auto device = co_await device_id_task(paths);
  if (!device) {
    wipe(*password);
    co_return unexpected(std::move(device).error());
  }
  auto client = QuarnApiClient::create(endpoints, *device, std::nullopt);
  if (!client) {
    wipe(*password);
    co_return unexpected(std::move(client).error());
  }
  std::string body = "{\"email\":";
  append_json_string(body, *email);
  body += ",\"password\":";
  append_json_string(body, *password);
  body += '}';
  wipe(*password);
  auto req = client->request("POST", "sessions", std::move(body));
  if (!req) co_return unexpected(std::move(req).error());
  auto reply = co_await client->send(std::move(*req), "login");
  if (!reply) co_return unexpected(std::move(reply).error());
  auto session = read_account_session(*reply);
  if (!session) {
    co_return unexpected(ChainError::with_causes("invalid JSON returned by login", {session.error().to_string()}));
  }
  auto saved = co_await save_session_task(paths, *session);
  if (!saved) co_return unexpected(std::move(saved).error());
  co_return std::move(*session);
}

Task<Result<std::string, ChainError>> info(BusinessPaths paths, Endpoints endpoints) {
  auto client = co_await signed_in_client(paths, endpoints);
  if (!client) co_return unexpected(std::move(client).error());
  auto session = co_await client->refresh_session();
  if (!session) co_return unexpected(std::move(session).error());
  auto user = check_refreshed(*session);
  if (!user) co_return unexpected(std::move(user).error());
  auto services = co_await client->services(*user);
  if (!services) co_return unexpected(std::move(services).error());
  auto saved = co_await save_session_task(paths, *session);
  if (!saved) co_return unexpected(std::move(saved).error());

  std::string out = fmt::format("Account: {}\n", session->email ? *session->email : "(no email)");
  out += fmt::format("User ID: {}\n", *user);
  if (session->admin.value_or(false)) out += "Admin: yes\n";
  if (session->money) out += fmt::format("Balance: {:.2f}\n", *session->money);
  out += "Services:\n";
  if (services->items().empty()) out += "  (none)\n";
  for (const yaml::Node& item : services->items()) out += service_line(item) + "\n";
  co_return out;
}

Task<Result<std::string, ChainError>> website(BusinessPaths paths, Endpoints endpoints) {
  const bool signed_in = co_await regular_file_task(paths.session_path());
  std::string url;
  if (signed_in) {
    auto client = co_await signed_in_client(paths, endpoints);
    if (!client) co_return unexpected(std::move(client).error());
    auto session = co_await client->refresh_session();
    if (!session) co_return unexpected(std::move(session).error());
    if (auto user = check_refreshed(*session); !user) co_return unexpected(std::move(user).error());
    auto saved = co_await save_session_task(paths, *session);
    if (!saved) co_return unexpected(std::move(saved).error());
    auto u = website_url(&*session, endpoints.site_host);
    if (!u) co_return unexpected(std::move(u).error());
    url = std::move(*u);
  } else {
    auto u = website_url(nullptr, endpoints.site_host);
    if (!u) co_return unexpected(std::move(u).error());
    url = std::move(*u);
  }
  auto opened = co_await opener_task(url);
  if (!opened) co_return unexpected(std::move(opened).error());
  co_return url;
}

}  // namespace quarn::business
