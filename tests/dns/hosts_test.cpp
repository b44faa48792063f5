#include "dns/hosts.h"

#include <stdlib.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/sleep.h"
#include "tests/support/eventually.h"

namespace quarn::dns {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }
using Ips = std::vector<IpAddr>;

std::optional<Ips> search(const HostsTable& t, std::string_view name) {
  if (const Ips* hit = t.search(name)) return *hit;
  return std::nullopt;
}

// Records every event; installed for the lifetime of the object.
class CaptureSink : public log::Sink {
 public:
  CaptureSink() { log::set_sink(this); }
  ~CaptureSink() override { log::set_sink(nullptr); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& e) override {
    std::lock_guard lock(mu_);
    std::string line = std::string(log::level_name(e.level)) + " " + std::string(e.message);
    for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
    lines_.push_back(std::move(line));
  }
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix);
    return n;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-hosts-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
T run_task(Task<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// ---------------------------------------------------------------------------
// Hosts-file grammar

TEST(HostsParse, LinesFieldsAndNames) {
  struct Case {
    std::string_view what;
    std::string_view text;
    std::string_view query;
    std::optional<Ips> want;
  };
  const Case cases[] = {
      {"trailing dots and case fold into one name", "10.0.0.1 Foo.Example.COM. foo.example.com\n",
       "foo.example.com", Ips{ip("10.0.0.1")}},
      {"addresses in file order across lines", "::1 localhost\n127.0.0.1 localhost\n", "localhost",
       Ips{ip("::1"), ip("127.0.0.1")}},
      {"duplicates dropped", "10.0.0.1 dup\n10.0.0.1 dup\n10.0.0.2 dup dup\n", "dup",
       Ips{ip("10.0.0.1"), ip("10.0.0.2")}},
      {"zone index skipped", "fe80::1%lo0 zoned\n", "zoned", std::nullopt},
      {"leading zero octet skipped", "127.0.0.01 lz\n", "lz", std::nullopt},
      {"bracketed IPv6 skipped", "[::1] br\n", "br", std::nullopt},
      {"embedded IPv4 tail", "::ffff:1.2.3.4 mapped\n", "mapped", Ips{ip("::ffff:1.2.3.4")}},
      {"comment cuts the line", "10.0.0.4 a # b\n", "a", Ips{ip("10.0.0.4")}},
      {"name after the comment ignored", "10.0.0.4 a # b\n", "b", std::nullopt},
      {"comment without space", "10.0.0.4 a#b\n", "a", Ips{ip("10.0.0.4")}},
      {"commented line", "# 10.0.0.3 c\n", "c", std::nullopt},
      {"address alone", "10.0.0.2\n   \n", "10.0.0.2", std::nullopt},
      {"CRLF line ends", "10.0.0.5 crlf\r\n10.0.0.6 next\r\n", "crlf", Ips{ip("10.0.0.5")}},
      {"last line without newline", "10.0.0.7 last", "last", Ips{ip("10.0.0.7")}},
      {"tabs and Unicode white space", "\t10.0.0.8\t\xE3\x80\x80tabbed\xC2\xA0nbsp \n", "nbsp",
       Ips{ip("10.0.0.8")}},
      {"leading Unicode white space", "\xE3\x80\x80" "10.0.0.8 lead\n", "lead", Ips{ip("10.0.0.8")}},
      {"dots only name skipped", "10.0.0.9 ... real\n", "real", Ips{ip("10.0.0.9")}},
      {"bare +. stored as +", "10.0.0.10 +.\n", "+", Ips{ip("10.0.0.10")}},
      {"query is case-insensitive with trailing dot", "10.0.0.11 Mixed.Case\n", "MIXED.case.",
       Ips{ip("10.0.0.11")}},
  };
  for (const Case& c : cases) {
    const HostsTable t = parse_hosts_content(c.text);
    EXPECT_EQ(search(t, c.query), c.want) << c.what;
  }
  EXPECT_EQ(parse_hosts_content("").count(), 0u);
  EXPECT_EQ(parse_hosts_content("garbage line\n\n#x\n").count(), 0u);
}

TEST(HostsParse, FilePatternsCoverOnlyNamesBelowTheirBase) {
  const HostsTable t = parse_hosts_content(
      "10.1.0.1 +.plus.example\n"
      "10.1.0.2 *.star.example\n"
      "10.1.0.3 .dot.example\n");
  struct Case {
    std::string_view query;
    std::optional<Ips> want;
  };
  const Case cases[] = {
      {"a.plus.example", Ips{ip("10.1.0.1")}}, {"b.a.plus.example", Ips{ip("10.1.0.1")}},
      {"plus.example", std::nullopt},          {"a.star.example", Ips{ip("10.1.0.2")}},
      {"b.a.star.example", std::nullopt},      {"star.example", std::nullopt},
      {"a.b.dot.example", Ips{ip("10.1.0.3")}}, {"dot.example", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(search(t, c.query), c.want) << c.query;
}

// ---------------------------------------------------------------------------
// Configured table

config::HostsValue list_of(std::vector<std::string> v) { return config::HostsValue{std::move(v)}; }
config::HostsValue one(std::string v) { return config::HostsValue{std::move(v)}; }

TEST(HostsConfigured, WildcardsAnswerTheirBaseAndEveryNameBelow) {
  std::unordered_map<std::string, config::HostsValue> map = {
      {"+.plus.example", one("10.2.0.1")},
      {"*.star.example", list_of({"10.2.0.2", "::2", "10.2.0.2"})},
      {" Exact.Example ", one("10.2.0.3")},
      {"empty.example", list_of({})},
  };
  CaptureSink sink;
  auto built = build_hosts_trie(map);
  ASSERT_TRUE(built) << built.error();
  const HostsTable& t = *built;
  struct Case {
    std::string_view query;
    std::optional<Ips> want;
  };
  const Ips star = {ip("10.2.0.2"), ip("::2"), ip("10.2.0.2")};  // order and duplicates kept
  const Case cases[] = {
      {"plus.example", Ips{ip("10.2.0.1")}}, {"a.plus.example", Ips{ip("10.2.0.1")}},
      {"b.a.plus.example", Ips{ip("10.2.0.1")}}, {"star.example", star},
      {"a.star.example", star},              {"b.a.star.example", star},
      {"exact.example", Ips{ip("10.2.0.3")}}, {"empty.example", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(search(t, c.query), c.want) << c.query;
  EXPECT_EQ(sink.count("WARN dns.hosts: entry 'empty.example' has no IPs, skipping"), 1u);

  EXPECT_EQ(build_hosts_trie(std::nullopt)->count(), 0u);
}

TEST(HostsConfigured, MalformedAddressFailsTheBuild) {
  std::unordered_map<std::string, config::HostsValue> map = {{"bad.example", list_of({"10.0.0.1", "10.0.0.300"})}};
  auto built = build_hosts_trie(map);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(),
            "dns.hosts: invalid IP '10.0.0.300' for host 'bad.example': invalid IP address syntax (Class A per "
            "ADR-0002 — malformed hosts entries are almost certainly typos)");
}

// ---------------------------------------------------------------------------
// System hosts snapshot and refresh

TEST(SystemHosts, ReadDecodesInvalidUtf8AndReportsErrors) {
  TempDir dir;
  write_file(dir / "hosts", "10.3.0.1 bad\xFFname ok\n");
  auto read = run_task(read_hosts_file((dir / "hosts").string()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content, "10.3.0.1 bad\xFFname ok\n");
  EXPECT_TRUE(read->modified.has_value());
  EXPECT_EQ(search(read->table, "bad\xEF\xBF\xBDname"), Ips{ip("10.3.0.1")});
  EXPECT_EQ(search(read->table, "ok"), Ips{ip("10.3.0.1")});

  auto missing = run_task(read_hosts_file((dir / "missing").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST(SystemHosts, RefreshReplacesOnlyOnChangeAndKeepsLastGoodTable) {
  TempDir dir;
  const fs::path path = dir / "hosts";
  write_file(path, "10.4.0.1 one\n");
  auto hosts = std::make_shared<SystemHosts>(path.string());
  CaptureSink sink;
  using O = SystemHosts::RefreshOutcome;

  EXPECT_EQ(run_task(hosts->refresh()), O::Replaced);
  EXPECT_EQ(hosts->lookup("one"), Ips{ip("10.4.0.1")});
  EXPECT_EQ(run_task(hosts->refresh()), O::Unchanged);
  EXPECT_EQ(run_task(hosts->refresh()), O::Unchanged);
  EXPECT_EQ(sink.count("DEBUG system hosts file refreshed path=" + path.string()), 1u);

  // Same bytes, new modification time: replaced and logged once more.
  const auto stamp = fs::last_write_time(path);
  write_file(path, "10.4.0.1 one\n");
  fs::last_write_time(path, stamp + 3s);
  EXPECT_EQ(run_task(hosts->refresh()), O::Replaced);
  EXPECT_EQ(run_task(hosts->refresh()), O::Unchanged);
  EXPECT_EQ(sink.count("DEBUG system hosts file refreshed"), 2u);

  // New content with the old time stamp: replaced.
  write_file(path, "10.4.0.2 two\n");
  fs::last_write_time(path, stamp + 3s);
  EXPECT_EQ(run_task(hosts->refresh()), O::Replaced);
  EXPECT_EQ(hosts->lookup("one"), std::nullopt);
  EXPECT_EQ(hosts->lookup("two"), Ips{ip("10.4.0.2")});

  // Deleted: the last good table stays, one warning per refresh.
  fs::remove(path);
  EXPECT_EQ(run_task(hosts->refresh()), O::Failed);
  EXPECT_EQ(run_task(hosts->refresh()), O::Failed);
  EXPECT_EQ(hosts->lookup("two"), Ips{ip("10.4.0.2")});
  EXPECT_EQ(sink.count("WARN failed to refresh system hosts file; retaining last-known-good entries path=" +
                       path.string() + " error="),
            2u);
}

TEST(SystemHosts, InstallPicksUpAFileThatAppearsLaterAndTheTaskEndsWithItsOwner) {
  TempDir dir;
  const fs::path path = dir / "hosts";
  CaptureSink sink;
  SystemHostsSlot slot;
  asio::io_context ctx;
  bool checked = false;
  auto body = [&]() -> Task<void> {
    auto hosts = co_await install_system_hosts(slot, 20ms, path.string());
    EXPECT_EQ(slot.get(), hosts);
    EXPECT_EQ(slot.lookup("late"), std::nullopt);
    write_file(path, "10.5.0.1 late\n");
    co_await test_support::eventually([&] { return slot.lookup("late").has_value(); });
    EXPECT_EQ(slot.lookup("late"), Ips{ip("10.5.0.1")});
    write_file(path, "10.5.0.2 later\n");
    co_await test_support::eventually([&] { return slot.lookup("later").has_value(); });
    EXPECT_EQ(slot.lookup("later"), Ips{ip("10.5.0.2")});
    // Releasing every strong handle ends the refresh task at its next tick.
    slot.set(nullptr);
    hosts.reset();
    checked = true;
  };
  auto task = body();
  asio::co_spawn(ctx, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run_for(10s);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(ctx.stopped()) << "refresh task still running";
  EXPECT_EQ(sink.count("WARN use-system-hosts: cannot load system hosts file path=" + path.string() + " error="),
            1u);
}

TEST(SystemHosts, CombinedLookupHonoursUseHostsForTheConfiguredTableOnly) {
  TempDir dir;
  write_file(dir / "hosts", "10.6.0.1 system.example both.example\n");
  std::unordered_map<std::string, config::HostsValue> map = {{"configured.example", one("10.6.0.2")},
                                                              {"both.example", one("10.6.0.3")}};
  const HostsTable configured = *build_hosts_trie(map);
  SystemHostsSlot slot;
  EXPECT_EQ(lookup_hosts_all(configured, true, slot, "system.example"), std::nullopt);  // nothing installed

  auto hosts = std::make_shared<SystemHosts>((dir / "hosts").string());
  ASSERT_EQ(run_task(hosts->refresh()), SystemHosts::RefreshOutcome::Replaced);
  slot.set(hosts);
  struct Case {
    bool use_hosts;
    std::string_view name;
    std::optional<Ips> want;
  };
  const Case cases[] = {
      {true, "configured.example", Ips{ip("10.6.0.2")}}, {false, "configured.example", std::nullopt},
      {true, "system.example", Ips{ip("10.6.0.1")}},     {false, "system.example", Ips{ip("10.6.0.1")}},
      {true, "both.example", Ips{ip("10.6.0.3")}},       {false, "both.example", Ips{ip("10.6.0.1")}},
      {true, "none.example", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup_hosts_all(configured, c.use_hosts, slot, c.name), c.want) << c.name << " " << c.use_hosts;
  }
}

}  // namespace
}  // namespace quarn::dns
