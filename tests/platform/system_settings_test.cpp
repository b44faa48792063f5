// The --system-proxy and --system-ipv6 commands: command words, reports, the
// GSettings proxy applier (memory backend) and the IPv6 switch, on a fake
// /proc tree and on a real interface inside a network namespace of its own.

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/system_settings.h"
#include "platform/network_services.h"
#include "platform/system_ipv6.h"
#include "platform/system_proxy.h"
#include "tests/platform/netns.h"

namespace {

// GIO picks its settings backend once, at first use: keep every GSettings
// write of this process in memory.
const bool kMemorySettings = [] {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  // The value exists so that the initialiser has something to set; the GSettings fixture asserts
  // it.
  return true;
}();

}  // namespace

namespace quarn {
namespace {

namespace fs = std::filesystem;
using platform::LinkFacts;
using platform::ServiceKind;
using platform::ServiceRule;

// The tests compare these messages whole, so a change of wording in the commands has to be
// repeated here.
constexpr const char* kInvalidProxy =
    "invalid system proxy command; expected global <server> [bypass], pac <url>, off [bypass], query, or set "
    "<flags> [server [bypass [pac-url]]]";
constexpr const char* kWindowsOnly = "this system proxy command is only supported on Windows";
constexpr const char* kInvalidIpv6 =
    "invalid system IPv6 command; expected off [interface...], on [interface...], or query";

// ---- Helpers ---------------------------------------------------------------

struct ApplyCall {
  // One recorded call of the proxy applier. The strings are owned copies, because the applier
  // receives views that need not outlive the call.
  std::string operation;
  std::string host;
  std::optional<std::uint16_t> port;
  bool enabled = false;
  // Unset, empty and "-" are three different values here, and the command has to pass each of them
  // on as given.
  std::optional<std::string> bypass;

  // Lets a whole call be compared at once, so a field added later takes part in the comparison
  // without further code.
  friend bool operator==(const ApplyCall&, const ApplyCall&) = default;
  // GoogleTest uses this operator to print both calls when a comparison fails.
  friend std::ostream& operator<<(std::ostream& os, const ApplyCall& c) {
    return os << c.operation << " host=" << c.host << " port=" << (c.port ? std::to_string(*c.port) : "none")
              << " enabled=" << c.enabled << " bypass=" << c.bypass.value_or("<none>");
  }
};

// Streams and a recording proxy applier.
struct Harness {
  std::ostringstream out;
  std::ostringstream err;
  std::vector<ApplyCall> calls;
  // What the applier gives back. By default it is an empty report; a test puts in a filled report
  // or an error before it runs the command.
  Result<system_proxy::Report, ChainError> answer = system_proxy::Report{};
  SystemSettingsEnv env;

  // The environment keeps pointers to this object's streams and a callback that captures this, so
  // a Harness has to stay where it was built and must outlive the use of env.
  Harness() {
    env.out = &out;
    env.err = &err;
    env.apply_proxy = [this](std::string_view op, std::string_view host, std::optional<std::uint16_t> port,
                             bool enabled, std::optional<std::string_view> bypass) {
      calls.push_back({std::string(op), std::string(host), port, enabled,
                       bypass ? std::optional<std::string>(std::string(*bypass)) : std::nullopt});
      // The call is recorded before this return, so a test can see the request even when the
      // applier fails.
      if (!answer) return answer;
      system_proxy::Report report = *answer;
      // The canned report takes its operation from the request, so tests need not fill it in.
      report.operation = std::string(op);
      // The type is spelled out because the earlier return already fixed the lambda's result type,
      // and a bare Report would deduce a different one.
      return Result<system_proxy::Report, ChainError>(std::move(report));
    };
  }
};

// The defaults describe a plain wired card: Ethernet type, no software kind, not wireless. Tests
// name just what differs.
LinkFacts link(std::string name, int index, unsigned type = ARPHRD_ETHER, std::string kind = "",
               bool wireless = false) {
  return LinkFacts{std::move(name), index, type, std::move(kind), wireless};
}

// A directory that lives as long as the object. The fake /proc tree is built inside one, so the
// IPv6 tests need neither root nor the real settings.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quarn-sysset-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and returns a pointer into the same buffer,
    // so the pattern has to be writable and the result is copied to path_ before the buffer goes
    // away.
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed clean-up from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string. The callers rely on this and turn it into
// "?" or -1.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

// ---- System proxy: command words -------------------------------------------

struct ProxyErrorCase {
  std::vector<std::string> values;
  // The whole chain is compared, so an unexpected extra cause fails the test as well as a missing
  // one.
  std::vector<std::string> chain;  // message, then causes
};

// Each word is quoted, which keeps empty words and control characters visible in the test output.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& x : v) out += (out.empty() ? "" : " ") + quote_debug(x);
  return out;
}

void PrintTo(const ProxyErrorCase& c, std::ostream* os) { *os << "[" << joined(c.values) << "]"; }

class ProxyCommandErrors : public ::testing::TestWithParam<ProxyErrorCase> {};

// A rejected command must return its error and do nothing else: the applier is not called, and
// neither stream gets output, since printing the error is left to the caller.
TEST_P(ProxyCommandErrors, FailWithTheirMessageAndTouchNothing) {
  const auto& c = GetParam();
  Harness h;
  auto r = run_system_proxy_command(c.values, h.env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), c.chain);
  EXPECT_TRUE(h.calls.empty());
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "");
}

// The rows show the order of the checks. Word count and spelling come first and give the usage
// message; the command words are case-sensitive. Then the values are parsed, and a failed number
// carries its reason as a second entry in the chain, while a number that parses but is out of
// range, such as port 0 or flags 16, has a message alone. The Windows-only answer comes last: "set
// 16" reports the range, and "set 3" gets as far as the platform message.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyCommandErrors,
    ::testing::Values(
        ProxyErrorCase{{}, {kInvalidProxy}},
        ProxyErrorCase{{"Global", "127.0.0.1:7890"}, {kInvalidProxy}},
        ProxyErrorCase{{"global"}, {kInvalidProxy}},
        ProxyErrorCase{{"global", "127.0.0.1:1", "a", "b"}, {kInvalidProxy}},
        ProxyErrorCase{{"off", "a", "b"}, {kInvalidProxy}},
        ProxyErrorCase{{"OFF"}, {kInvalidProxy}},
        ProxyErrorCase{{"query", "x"}, {kInvalidProxy}},
        ProxyErrorCase{{"pac"}, {kInvalidProxy}},
        ProxyErrorCase{{"pac", "http://127.0.0.1/p.pac", "x"}, {kInvalidProxy}},
        ProxyErrorCase{{"set"}, {kInvalidProxy}},
        ProxyErrorCase{{"set", "1", "a", "b", "c", "d"}, {kInvalidProxy}},
        ProxyErrorCase{{"enable", "127.0.0.1:1"}, {kInvalidProxy}},
        ProxyErrorCase{{"global", ""}, {"proxy server must not be empty"}},
        ProxyErrorCase{{"global", "127.0.0.1"}, {"GSettings proxy server must be host:port, got \"127.0.0.1\""}},
        ProxyErrorCase{{"global", "a\"b\n"}, {"GSettings proxy server must be host:port, got \"a\\\"b\\n\""}},
        ProxyErrorCase{{"global", ":8080"}, {"GSettings proxy host must not be empty"}},
        ProxyErrorCase{{"global", "[]:8080"}, {"GSettings proxy host must not be empty"}},
        ProxyErrorCase{{"global", "127.0.0.1:0"}, {"GSettings proxy port must be between 1 and 65535, got 0"}},
        ProxyErrorCase{{"global", "127.0.0.1:70000"},
                       {"invalid GSettings proxy port \"70000\"", "number too large to fit in target type"}},
        ProxyErrorCase{{"global", "127.0.0.1:"},
                       {"invalid GSettings proxy port \"\"", "cannot parse integer from empty string"}},
        ProxyErrorCase{{"global", "127.0.0.1:-1"}, {"invalid GSettings proxy port \"-1\"", "invalid digit found in string"}},
        ProxyErrorCase{{"global", "[::1]:80a"}, {"invalid GSettings proxy port \"80a\"", "invalid digit found in string"}},
        ProxyErrorCase{{"pac", ""}, {"PAC URL must not be empty"}},
        ProxyErrorCase{{"pac", "http://127.0.0.1/proxy.pac"}, {kWindowsOnly}},
        ProxyErrorCase{{"query"}, {kWindowsOnly}},
        ProxyErrorCase{{"set", "16"}, {"system proxy flags must be between 1 and 15, got 16"}},
        ProxyErrorCase{{"set", "0"}, {"system proxy flags must be between 1 and 15, got 0"}},
        ProxyErrorCase{{"set", "abc"}, {"invalid system proxy flags \"abc\"", "invalid digit found in string"}},
        ProxyErrorCase{{"set", ""}, {"invalid system proxy flags \"\"", "cannot parse integer from empty string"}},
        ProxyErrorCase{{"set", "-3"}, {"invalid system proxy flags \"-3\"", "invalid digit found in string"}},
        ProxyErrorCase{{"set", "4294967296"},
                       {"invalid system proxy flags \"4294967296\"", "number too large to fit in target type"}},
        ProxyErrorCase{{"set", "3"}, {kWindowsOnly}},
        ProxyErrorCase{{"set", "+3", "-", "-", "-"}, {kWindowsOnly}},
        ProxyErrorCase{{"set", "15", "127.0.0.1:7890", "localhost", "http://127.0.0.1/p.pac"}, {kWindowsOnly}}));

// Pairs the command words with the single call the applier must receive for them.
struct ProxyCallCase {
  std::vector<std::string> values;
  ApplyCall call;
};

void PrintTo(const ProxyCallCase& c, std::ostream* os) { *os << "[" << joined(c.values) << "]"; }

class ProxyCommandCalls : public ::testing::TestWithParam<ProxyCallCase> {};

TEST_P(ProxyCommandCalls, HandTheApplierTheParsedRequest) {
  const auto& c = GetParam();
  Harness h;
  auto r = run_system_proxy_command(c.values, h.env);
  ASSERT_TRUE(r.has_value()) << r.error().to_string_alternate();
  // Exactly one call is required, which also makes the access to the first element valid.
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0], c.call);
}

// The server is split at its last colon, so the unbracketed "::1:8080" gives host ::1 and port
// 8080. Brackets are stripped from the host, even doubled ones, and a plus sign before the port is
// accepted. The bypass text goes through untouched, with its empty items and "-" left for the
// applier to interpret. For off, the host is empty, the port is unset and enabled is false.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyCommandCalls,
    ::testing::Values(
        ProxyCallCase{{"global", "127.0.0.1:7890"}, {"global", "127.0.0.1", 7890, true, std::nullopt}},
        ProxyCallCase{{"global", "[::1]:8080"}, {"global", "::1", 8080, true, std::nullopt}},
        ProxyCallCase{{"global", "::1:8080"}, {"global", "::1", 8080, true, std::nullopt}},
        ProxyCallCase{{"global", "[[::1]]:+65535"}, {"global", "::1", 65535, true, std::nullopt}},
        ProxyCallCase{{"global", "proxy.lan:1"}, {"global", "proxy.lan", 1, true, std::nullopt}},
        ProxyCallCase{{"global", "127.0.0.1:7890", "-"}, {"global", "127.0.0.1", 7890, true, "-"}},
        ProxyCallCase{{"global", "127.0.0.1:7890", "a.lan,,b"}, {"global", "127.0.0.1", 7890, true, "a.lan,,b"}},
        ProxyCallCase{{"off"}, {"off", "", std::nullopt, false, std::nullopt}},
        ProxyCallCase{{"off", "-"}, {"off", "", std::nullopt, false, "-"}},
        ProxyCallCase{{"off", ""}, {"off", "", std::nullopt, false, ""}}));

// ---- System proxy: report output -------------------------------------------

TEST(SystemProxyReport, SuccessesPrintAsCompactJsonAndText) {
  // JSON goes to the output stream as a single line and the readable text goes to the error
  // stream, so a program reading the output sees nothing but JSON.
  Harness h;
  system_proxy::Report r;
  r.succeeded = {{"network_service", "eth0"}, {"network_service", "wlan0"}};
  h.answer = r;
  ASSERT_TRUE(run_system_proxy_command({"global", "127.0.0.1:7890"}, h.env).has_value());
  EXPECT_EQ(h.out.str(),
            "{\"operation\":\"global\",\"succeeded\":[{\"scope\":\"network_service\",\"name\":\"eth0\"},"
            "{\"scope\":\"network_service\",\"name\":\"wlan0\"}],\"failed\":[]}\n");
  EXPECT_EQ(h.err.str(),
            "System proxy global: 2 succeeded, 0 failed\n"
            "  [OK] network_service: eth0\n"
            "  [OK] network_service: wlan0\n\n");
}

// A failing applier does not fail the command. The error turns into a failed entry for the
// GSettings store, so the caller still gets a complete report in both formats.
TEST(SystemProxyReport, ApplierErrorBecomesTheStoreFailureAndStillSucceeds) {
  Harness h;
  // The context is put in front of the cause, so the chain is printed as "outer: inner cause".
  h.answer = unexpected(ChainError("inner cause").context("outer"));
  ASSERT_TRUE(run_system_proxy_command({"off"}, h.env).has_value());
  EXPECT_EQ(h.out.str(),
            "{\"operation\":\"off\",\"succeeded\":[],\"failed\":[{\"scope\":\"configuration\","
            "\"name\":\"GSettings\",\"error\":\"outer: inner cause\"}]}\n");
  EXPECT_EQ(h.err.str(),
            "System proxy off: 0 succeeded, 1 failed\n"
            "  [FAILED] configuration: GSettings: outer: inner cause\n\n");
}

// The report is built by hand because the GSettings applier leaves the status unset. A status that
// is present writes its unset fields as null in JSON and as nothing after the label in the text;
// the reports above, which have no status, omit the key altogether.
TEST(SystemProxyReport, StatusIsWrittenWithNullsAndItsTextBlock) {
  system_proxy::Report r;
  r.operation = "global";
  r.status = system_proxy::Status{3, std::string("127.0.0.1:7890"), std::nullopt, std::nullopt};
  r.failed = {{"network_service", "eth0", "boom"}};
  EXPECT_EQ(system_proxy_report_json(r),
            "{\"operation\":\"global\",\"status\":{\"flags\":3,\"proxy_server\":\"127.0.0.1:7890\",\"bypass\":null,"
            "\"pac_url\":null},\"succeeded\":[],\"failed\":[{\"scope\":\"network_service\",\"name\":\"eth0\","
            "\"error\":\"boom\"}]}");
  EXPECT_EQ(r.text(),
            "System proxy global: 0 succeeded, 1 failed\n"
            "  [FAILED] network_service: eth0: boom\n"
            "  flags: 3\n"
            "  proxy server: 127.0.0.1:7890\n"
            "  bypass: \n"
            "  PAC URL: ");
}

// A raw name and the JSON string expected for it, with the enclosing quotes.
struct EscapeCase {
  std::string raw;
  std::string json;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << quote_debug(c.raw); }

class JsonEscapes : public ::testing::TestWithParam<EscapeCase> {};

// The name travels through a complete IPv6 report, so the test covers the escaping as the command
// really prints it.
TEST_P(JsonEscapes, NamesAreValidJsonStrings) {
  system_ipv6::Report r;
  r.operation = "off";
  r.failed = {{GetParam().raw, "x"}};
  EXPECT_EQ(system_ipv6_report_json(r),
            "{\"operation\":\"off\",\"interfaces\":[],\"failed\":[{\"name\":" + GetParam().json + ",\"error\":\"x\"}]}");
}

// Control characters get their short escape where JSON has one and a four-digit escape otherwise;
// 0x7f needs none. Valid UTF-8 passes unchanged. Each invalid byte becomes one replacement
// character (EF BF BD), so an encoded surrogate of three bytes gives three of them. The rows with
// explicit lengths need them: without a length, the string would end at the embedded zero byte.
INSTANTIATE_TEST_SUITE_P(Table, JsonEscapes,
                         ::testing::Values(EscapeCase{"plain", "\"plain\""},
                                           EscapeCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                                           EscapeCase{"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
                                           EscapeCase{std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
                                           EscapeCase{std::string("nul\0x", 5), "\"nul\\u0000x\""},
                                           EscapeCase{"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
                                           EscapeCase{"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
                                           EscapeCase{"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}));

// ---- Exception list and interface selection --------------------------------

struct ExceptionCase {
  // An unset list and an empty one must both give just the defaults.
  std::optional<std::string> bypass;
  std::vector<std::string> extra;
};

void PrintTo(const ExceptionCase& c, std::ostream* os) {
  *os << (c.bypass ? quote_debug(*c.bypass) : std::string("<none>"));
}

class ExceptionLists : public ::testing::TestWithParam<ExceptionCase> {};

// The expected list is the six defaults in this order, followed by the row's extra entries.
TEST_P(ExceptionLists, StartWithTheSixDefaultsAndAppendNewEntries) {
  std::vector<std::string> want{"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "127.0.0.1", "localhost", "*.local"};
  want.insert(want.end(), GetParam().extra.begin(), GetParam().extra.end());
  // GetParam returns a reference to the stored parameter, so the view stays valid for the call
  // below.
  auto bypass = GetParam().bypass ? std::optional<std::string_view>(*GetParam().bypass) : std::nullopt;
  EXPECT_EQ(system_proxy::exception_list(bypass), want);
}

INSTANTIATE_TEST_SUITE_P(Table, ExceptionLists,
                         ::testing::Values(ExceptionCase{std::nullopt, {}}, ExceptionCase{"", {}},
                                           ExceptionCase{",,", {}}, ExceptionCase{"-", {"-"}},
                                           ExceptionCase{"localhost,,example.com", {"example.com"}},
                                           ExceptionCase{" a b ,x,x", {" a b ", "x"}},
                                           ExceptionCase{"*.local,10.0.0.0/8,10.0.0.0/9", {"10.0.0.0/9"}}));

// An unset kind means the link is not a service and must be left alone.
struct ClassifyCase {
  LinkFacts link;
  std::optional<ServiceKind> kind;
};

void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.link.name << " kind " << quote_debug(c.link.kind); }

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, PicksEthernetAndWifiOnly) { EXPECT_EQ(platform::classify(GetParam().link), GetParam().kind); }

// The hardware type alone does not decide. The tap, veth, bridge, bond, vlan and similar links all
// report Ethernet but are rejected for their software kind. An Ethernet link passes when its kind
// is empty or dummy, and the wireless flag then turns it into Wi-Fi.
INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    ::testing::Values(ClassifyCase{link("eth0", 2), ServiceKind::Ethernet},
                      ClassifyCase{link("wlan0", 3, ARPHRD_ETHER, "", true), ServiceKind::WiFi},
                      ClassifyCase{link("d0", 4, ARPHRD_ETHER, "dummy"), ServiceKind::Ethernet},
                      ClassifyCase{link("lo", 1, ARPHRD_LOOPBACK), std::nullopt},
                      ClassifyCase{link("tun0", 5, ARPHRD_NONE, "tun"), std::nullopt},
                      ClassifyCase{link("wg0", 6, ARPHRD_NONE, "wireguard"), std::nullopt},
                      ClassifyCase{link("sit0", 7, ARPHRD_SIT, "sit"), std::nullopt},
                      ClassifyCase{link("tap0", 8, ARPHRD_ETHER, "tun"), std::nullopt},
                      ClassifyCase{link("veth1", 9, ARPHRD_ETHER, "veth"), std::nullopt},
                      ClassifyCase{link("docker0", 10, ARPHRD_ETHER, "bridge"), std::nullopt},
                      ClassifyCase{link("bond0", 11, ARPHRD_ETHER, "bond"), std::nullopt},
                      ClassifyCase{link("eth0.5", 12, ARPHRD_ETHER, "vlan"), std::nullopt},
                      ClassifyCase{link("mv0", 13, ARPHRD_ETHER, "macvlan"), std::nullopt},
                      ClassifyCase{link("ifb0", 14, ARPHRD_ETHER, "ifb"), std::nullopt},
                      ClassifyCase{link("vx0", 15, ARPHRD_ETHER, "vxlan"), std::nullopt}));

// The listing comes in the order 9, 1, 5, 2, and the services must come out by ascending index.
// The ifb link is rejected by the default rule and admitted once the rule names its kind.
TEST(ServiceSelection, RuleCanAdmitMoreSoftwareKindsAndOrdersByIndex) {
  std::vector<LinkFacts> links{link("ifb0", 9, ARPHRD_ETHER, "ifb"), link("lo", 1, ARPHRD_LOOPBACK),
                               link("wlan0", 5, ARPHRD_ETHER, "", true), link("eth0", 2)};
  auto names = [](const std::vector<platform::NetworkService>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.name);
    return out;
  };
  EXPECT_EQ(names(platform::select_services(links)), (std::vector<std::string>{"eth0", "wlan0"}));
  // The rule's list replaces the default one, so dummy has to be repeated to stay admitted.
  ServiceRule wide{{"dummy", "ifb"}};
  EXPECT_EQ(names(platform::select_services(links, wide)), (std::vector<std::string>{"eth0", "wlan0", "ifb0"}));
}

// ---- System IPv6 on a fake /proc tree --------------------------------------

class Ipv6Fake : public ::testing::Test {
 protected:
  // The callbacks capture the fixture rather than copies of its values, so a test can still change
  // uid, links or links_error after this has run. The conf directory exists from the start but
  // holds no interfaces until add is called.
  void SetUp() override {
    fs::create_directories(conf());
    h.env.ipv6.proc_root = dir.path();
    h.env.ipv6.effective_uid = [this] { return uid; };
    h.env.ipv6.links = [this]() -> Result<std::vector<LinkFacts>, ChainError> {
      if (links_error) return unexpected(*links_error);
      return links;
    };
  }

  fs::path conf() const { return dir.path() / "sys/net/ipv6/conf"; }

  // Creates the three settings files for one interface, each with the trailing newline that the
  // kernel's own files have.
  void add(const std::string& name, int accept_ra, int autoconf, int disable = 0) {
    fs::create_directories(conf() / name);
    write_file(conf() / name / "accept_ra", std::to_string(accept_ra) + "\n");
    write_file(conf() / name / "autoconf", std::to_string(autoconf) + "\n");
    write_file(conf() / name / "disable_ipv6", std::to_string(disable) + "\n");
  }
  // Gives the settings as "accept_ra,autoconf,disable_ipv6", with "?" for a file that is missing
  // or empty.
  std::string values(const std::string& name) {
    auto one = [&](const char* key) {
      std::string v = read_file(conf() / name / key);
      return v.empty() ? std::string("?") : v.substr(0, v.find('\n'));
    };
    return one("accept_ra") + "," + one("autoconf") + "," + one("disable_ipv6");
  }
  // The streams are cleared first, so checks after a second run see that run's output alone. A
  // failed assertion in here leaves just this helper, and the calling test carries on.
  void run_ok(const std::vector<std::string>& words) {
    h.out.str("");
    h.err.str("");
    auto r = run_system_ipv6_command(words, h.env);
    ASSERT_TRUE(r.has_value()) << r.error().to_string_alternate();
  }

  TempDir dir;
  Harness h;
  // Root by default, since changing settings requires it.
  unsigned uid = 0;
  // Of these, eth0 and wlan0 count as services; the loopback and the bridge are there to be passed
  // over.
  std::vector<LinkFacts> links{link("lo", 1, ARPHRD_LOOPBACK), link("eth0", 2), link("docker0", 3, ARPHRD_ETHER, "bridge"),
                               link("wlan0", 4, ARPHRD_ETHER, "", true)};
  // When set, the link listing fails with this error instead of returning links.
  std::optional<ChainError> links_error;
};

TEST_F(Ipv6Fake, CommandWordsAreCheckedBeforeAnythingIsRead) {
  // This works as a trap. A failed listing is turned into a report and the command still succeeds,
  // so reading the links too early would trip the assertion in the loop.
  links_error = ChainError("must not be read");
  for (const auto& words : std::vector<std::vector<std::string>>{
           {}, {"Query"}, {"query", "eth0"}, {"ON"}, {"offf"}, {"toggle", "eth0"}, {""}}) {
    auto r = run_system_ipv6_command(words, h.env);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{kInvalidIpv6});
  }
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "");
}

// An interface is off when accept_ra and autoconf are both 0, or when disable_ipv6 is 1 whatever
// the other two say, as for eth2. A non-zero accept_ra is enough for automatic, which eth1 shows
// with the values 2 and 0. A value that is no number gives unknown. The bridge has settings too
// but does not appear.
TEST_F(Ipv6Fake, QueryReadsEachServiceInIndexOrder) {
  add("lo", 0, 0);
  add("eth0", 1, 1);
  add("docker0", 0, 0);
  add("wlan0", 0, 0);
  links.push_back(link("eth1", 7));
  add("eth1", 2, 0);
  links.push_back(link("eth2", 8));
  add("eth2", 1, 1, 1);
  links.push_back(link("eth3", 9));
  add("eth3", 1, 1);
  write_file(conf() / "eth3" / "autoconf", "garbage\n");
  run_ok({"query"});
  EXPECT_EQ(h.out.str(),
            "{\"operation\":\"query\",\"all_off\":false,\"interfaces\":[{\"name\":\"eth0\",\"method\":\"automatic\"},"
            "{\"name\":\"wlan0\",\"method\":\"off\"},{\"name\":\"eth1\",\"method\":\"automatic\"},"
            "{\"name\":\"eth2\",\"method\":\"off\"},{\"name\":\"eth3\",\"method\":\"unknown\"}],\"failed\":[]}\n");
  EXPECT_EQ(h.err.str(),
            "System IPv6 query: 5 interface(s), 0 failed\n"
            "  [automatic] eth0\n  [off] wlan0\n  [automatic] eth1\n  [off] eth2\n  [unknown] eth3\n"
            "  all off: false\n");
}

// With no interface to judge, all_off is left out of the JSON and shown as unknown in the text. An
// empty result is no failure for a query, whereas on and off report that nothing matched.
TEST_F(Ipv6Fake, QueryWithoutServicesHasNoAllOffAndNoFailure) {
  links = {link("lo", 1, ARPHRD_LOOPBACK), link("veth0", 2, ARPHRD_ETHER, "veth")};
  uid = 1000;  // a query needs no privileges
  run_ok({"query"});
  EXPECT_EQ(h.out.str(), "{\"operation\":\"query\",\"interfaces\":[],\"failed\":[]}\n");
  EXPECT_EQ(h.err.str(), "System IPv6 query: 0 interface(s), 0 failed\n  all off: unknown\n");
}

// wlan0 is listed as a link but has no directory under conf. It goes to the failures, and all_off
// is worked out from the interfaces that could be read, here eth0 alone.
TEST_F(Ipv6Fake, ServiceWithoutIpv6SettingsIsAFailure) {
  add("eth0", 0, 0);
  run_ok({"query"});
  EXPECT_EQ(h.out.str(),
            "{\"operation\":\"query\",\"all_off\":true,\"interfaces\":[{\"name\":\"eth0\",\"method\":\"off\"}],"
            "\"failed\":[{\"name\":\"wlan0\",\"error\":\"IPv6 protocol is unavailable\"}]}\n");
  EXPECT_EQ(h.err.str(),
            "System IPv6 query: 1 interface(s), 1 failed\n  [off] eth0\n"
            "  [FAILED] wlan0: IPv6 protocol is unavailable\n  all off: true\n");
}

// The flag all_off covers the selected interfaces, so it is true although eth0 is still automatic.
// Off clears accept_ra and autoconf and leaves disable_ipv6 at 0, so IPv6 itself stays enabled on
// the link.
TEST_F(Ipv6Fake, OffWithANameChangesOnlyThatService) {
  add("eth0", 1, 1);
  add("wlan0", 1, 1);
  run_ok({"off", "wlan0"});
  EXPECT_EQ(h.out.str(),
            "{\"operation\":\"off\",\"all_off\":true,\"interfaces\":[{\"name\":\"wlan0\",\"method\":\"off\"}],"
            "\"failed\":[]}\n");
  EXPECT_EQ(values("wlan0"), "0,0,0");
  EXPECT_EQ(values("eth0"), "1,1,0");
}

TEST_F(Ipv6Fake, OnWithoutNamesSwitchesEveryServiceAndEnablesDisabledIpv6) {
  add("eth0", 0, 0);
  // IPv6 is disabled outright here. Setting accept_ra and autoconf alone would leave it without
  // effect, so on has to clear disable_ipv6 too.
  add("wlan0", 0, 0, 1);
  add("docker0", 0, 0);
  run_ok({"on"});
  EXPECT_EQ(h.out.str(),
            "{\"operation\":\"on\",\"all_off\":false,\"interfaces\":[{\"name\":\"eth0\",\"method\":\"automatic\"},"
            "{\"name\":\"wlan0\",\"method\":\"automatic\"}],\"failed\":[]}\n");
  EXPECT_EQ(values("eth0"), "1,1,0");
  EXPECT_EQ(values("wlan0"), "1,1,0");
  // The bridge is not a service, so leaving out the names does not include it.
  EXPECT_EQ(values("docker0"), "0,0,0");
}

// docker0 exists but is no service, and eth9 does not exist at all. Both count as unmatched, and
// together they give one failure entry rather than one for each name.
TEST_F(Ipv6Fake, NameMatchingNoServiceReportsNoMatch) {
  add("eth0", 1, 1);
  add("docker0", 1, 1);
  for (const char* op : {"on", "off"}) {
    run_ok({op, "docker0", "eth9"});
    EXPECT_EQ(h.out.str(), std::string("{\"operation\":\"") + op +
                               "\",\"interfaces\":[],\"failed\":[{\"name\":\"Ethernet/Wi-Fi services\","
                               "\"error\":\"no matching network services were found\"}]}\n");
    EXPECT_EQ(h.err.str(), std::string("System IPv6 ") + op +
                               ": 0 interface(s), 1 failed\n"
                               "  [FAILED] Ethernet/Wi-Fi services: no matching network services were found\n"
                               "  all off: unknown\n");
  }
  EXPECT_EQ(values("eth0"), "1,1,0");
  EXPECT_EQ(values("docker0"), "1,1,0");
}

TEST_F(Ipv6Fake, WriteFailureIsPerServiceAndPutsEarlierValuesBack) {
  add("eth0", 1, 1);
  add("wlan0", 1, 1);
  // wlan0's autoconf cannot be written: its accept_ra goes back to 1.
  fs::remove(conf() / "wlan0" / "autoconf");
  // A directory in place of the file makes the write fail for every user. Removing write
  // permission would not do, because root ignores it.
  fs::create_directory(conf() / "wlan0" / "autoconf");
  run_ok({"off"});
  std::string path = (conf() / "wlan0" / "autoconf").string();
  EXPECT_EQ(h.out.str(), "{\"operation\":\"off\",\"all_off\":true,\"interfaces\":[{\"name\":\"eth0\",\"method\":\"off\"}],"
                         "\"failed\":[{\"name\":\"wlan0\",\"error\":\"cannot write " +
                             path + ": Is a directory (os error 21)\"}]}\n");
  // The failure on wlan0 does not stop or undo the change to the other service.
  EXPECT_EQ(values("eth0"), "0,0,0");
  // accept_ra was written before autoconf failed. Without the restore, the interface would be left
  // half switched, with 0 here and autoconf unchanged.
  EXPECT_EQ(read_file(conf() / "wlan0" / "accept_ra"), "1\n");
}

// wlan0 is matched by name and then fails. The second run therefore has no interfaces in its
// result, yet it must not add the entry for unmatched names: that entry depends on the selection
// and not on how many changes succeeded.
TEST_F(Ipv6Fake, OnlyFailuresMeansNoNoMatchEntry) {
  add("eth0", 1, 1);
  run_ok({"off", "eth0", "wlan0"});  // wlan0 has no IPv6 settings
  EXPECT_EQ(h.out.str(), "{\"operation\":\"off\",\"all_off\":true,\"interfaces\":[{\"name\":\"eth0\",\"method\":\"off\"}],"
                         "\"failed\":[{\"name\":\"wlan0\",\"error\":\"IPv6 protocol is unavailable\"}]}\n");
  run_ok({"on", "wlan0"});
  EXPECT_EQ(h.out.str(), "{\"operation\":\"on\",\"interfaces\":[],"
                         "\"failed\":[{\"name\":\"wlan0\",\"error\":\"IPv6 protocol is unavailable\"}]}\n");
}

// Without root the command reports a single failure for the settings store, not one per interface,
// and the settings files must keep their values.
TEST_F(Ipv6Fake, ChangingNeedsRootAndTouchesNothingOtherwise) {
  add("eth0", 1, 1);
  add("wlan0", 1, 1);
  uid = 1000;
  for (const char* op : {"off", "on"}) {
    run_ok({op});
    EXPECT_EQ(h.out.str(), std::string("{\"operation\":\"") + op +
                               "\",\"interfaces\":[],\"failed\":[{\"name\":\"sysctl (/proc/sys/net/ipv6)\","
                               "\"error\":\"changing IPv6 settings needs root (effective user id 1000)\"}]}\n");
  }
  EXPECT_EQ(values("eth0"), "1,1,0");
  EXPECT_EQ(values("wlan0"), "1,1,0");
}

// Errors that strike before an interface is handled are reported against the settings store. Two
// of them are provoked in turn: a missing conf directory and a failing link listing.
TEST_F(Ipv6Fake, SetupErrorsBecomeTheStoreFailure) {
  fs::remove_all(dir.path() / "sys");
  run_ok({"query"});
  std::string missing = conf().string();
  EXPECT_EQ(h.out.str(), "{\"operation\":\"query\",\"interfaces\":[],\"failed\":[{\"name\":\"sysctl (/proc/sys/net/ipv6)\","
                         "\"error\":\"IPv6 settings are unavailable: cannot open " +
                             missing + ": No such file or directory (os error 2)\"}]}\n");
  EXPECT_EQ(h.err.str(),
            "System IPv6 query: 0 interface(s), 1 failed\n  [FAILED] sysctl (/proc/sys/net/ipv6): IPv6 settings are "
            "unavailable: cannot open " +
                missing + ": No such file or directory (os error 2)\n  all off: unknown\n");

  // The directory has to be back, or the second run would fail on it again and not get as far as
  // the links.
  fs::create_directories(conf());
  links_error = ChainError("netlink gone").context("listing network interfaces failed");
  run_ok({"off"});
  EXPECT_EQ(h.out.str(), "{\"operation\":\"off\",\"interfaces\":[],\"failed\":[{\"name\":\"sysctl (/proc/sys/net/ipv6)\","
                         "\"error\":\"listing network interfaces failed: netlink gone\"}]}\n");
}

// Interface names become parts of a path. With "..", the path would leave the conf directory, and
// "a/b" would reach a nested one, so such names are answered as unavailable instead.
TEST_F(Ipv6Fake, NamesThatAreNotPathComponentsAreNeverOpened) {
  add("eth0", 1, 1);
  links = {link("..", 2), link("a/b", 3)};
  run_ok({"off"});
  EXPECT_EQ(h.out.str(), "{\"operation\":\"off\",\"interfaces\":[],\"failed\":[{\"name\":\"..\",\"error\":"
                         "\"IPv6 protocol is unavailable\"},{\"name\":\"a/b\",\"error\":\"IPv6 protocol is unavailable\"}]}\n");
  EXPECT_EQ(values("eth0"), "1,1,0");
}

// ---- GSettings applier (memory backend) ------------------------------------

struct ObjectUnref {
  // GSettings objects are reference-counted GObjects, so releasing one means dropping the
  // reference and not calling delete.
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;

// Opens the proxy schema or one of its children; a null child means the parent, which holds mode
// and ignore-hosts. g_settings_new ends the process if the schema is not installed, so the fixture
// looks for it first. Objects opened here share the default backend with the code under test and
// see what it wrote.
SettingsPtr settings(const char* child = nullptr) {
  std::string id = child ? std::string("org.gnome.system.proxy.") + child : "org.gnome.system.proxy";
  return SettingsPtr(g_settings_new(id.c_str()));
}

std::string get_string(const char* child, const char* key) {
  // The returned string belongs to the caller, so it is copied and then freed.
  gchar* v = g_settings_get_string(settings(child).get(), key);
  std::string out = v;
  g_free(v);
  return out;
}

int get_int(const char* child, const char* key) { return g_settings_get_int(settings(child).get(), key); }

std::vector<std::string> ignore_hosts() {
  // The array ends with a null pointer, and g_strfreev releases both the strings and the array.
  gchar** v = g_settings_get_strv(settings().get(), "ignore-hosts");
  std::vector<std::string> out;
  for (gchar** p = v; *p; ++p) out.emplace_back(*p);
  g_strfreev(v);
  return out;
}

class GSettingsProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kMemorySettings);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // The lookup returns null for an unknown schema, where g_settings_new would abort the whole
    // test program. TRUE makes it search the parent sources as well.
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (schema == nullptr) QUARN_MISSING(::quarn::test_support::missing_text("the org.gnome.system.proxy schema", "org.gnome.system.proxy"));
    g_settings_schema_unref(schema);
    // The memory backend lasts as long as the process, so values from one test would otherwise
    // show up in the next. After the reset, the mode reads "none" and the hosts are empty, which
    // several tests rely on.
    for (const char* child : {"http", "https", "socks"}) {
      g_settings_reset(settings(child).get(), "host");
      g_settings_reset(settings(child).get(), "port");
    }
    g_settings_reset(settings().get(), "mode");
    g_settings_reset(settings().get(), "ignore-hosts");
    // The callback reads the fixture's list at call time, so a test can replace the links first.
    options.links = [this]() -> Result<std::vector<LinkFacts>, ChainError> { return links; };
  }

  // wlan0 is listed ahead of eth0 although its index is higher, so the order expected in the
  // reports proves that they are sorted.
  std::vector<LinkFacts> links{link("lo", 1, ARPHRD_LOOPBACK), link("wlan0", 3, ARPHRD_ETHER, "", true), link("eth0", 2),
                               link("veth9", 4, ARPHRD_ETHER, "veth")};
  system_proxy::platform::ApplyOptions options;
};

const std::vector<std::string> kDefaults{"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12",
                                         "127.0.0.1",      "localhost",  "*.local"};

// Switches the proxy on and off again in one test, because what off leaves behind is part of the
// check. The same host and port go to the http, https and socks children.
TEST_F(GSettingsProxy, GlobalThenOffWriteTheDesktopProxy) {
  auto r = system_proxy::platform::apply("global", "127.0.0.1", 7890, true, "localhost,,example.com", options);
  ASSERT_TRUE(r.has_value()) << r.error().to_string_alternate();
  EXPECT_EQ(r->operation, "global");
  EXPECT_FALSE(r->status.has_value());
  EXPECT_EQ(r->succeeded, (std::vector<system_proxy::Target>{{"network_service", "eth0"}, {"network_service", "wlan0"}}));
  EXPECT_TRUE(r->failed.empty());
  EXPECT_EQ(get_string(nullptr, "mode"), "manual");
  for (const char* child : {"http", "https", "socks"}) {
    EXPECT_EQ(get_string(child, "host"), "127.0.0.1") << child;
    EXPECT_EQ(get_int(child, "port"), 7890) << child;
  }
  // localhost is already a default and the empty item is dropped, so example.com is the one
  // addition.
  auto want = kDefaults;
  want.push_back("example.com");
  EXPECT_EQ(ignore_hosts(), want);

  // Turning the proxy off clears the hosts and writes the bypass list afresh. With no bypass
  // given, that removes the example.com entry added above.
  r = system_proxy::platform::apply("off", "", std::nullopt, false, std::nullopt, options);
  ASSERT_TRUE(r.has_value()) << r.error().to_string_alternate();
  EXPECT_EQ(r->succeeded.size(), 2u);
  EXPECT_EQ(get_string(nullptr, "mode"), "none");
  for (const char* child : {"http", "https", "socks"}) {
    EXPECT_EQ(get_string(child, "host"), "") << child;
    EXPECT_EQ(get_int(child, "port"), 7890) << child;  // ports are left alone
  }
  EXPECT_EQ(ignore_hosts(), kDefaults);
}

// A loopback and a bridge offer no service, so the applier must stop before it writes. The call
// still succeeds and names the reason in its report; the mode and host keep their reset values.
TEST_F(GSettingsProxy, NoServiceMeansNoChange) {
  links = {link("lo", 1, ARPHRD_LOOPBACK), link("br0", 2, ARPHRD_ETHER, "bridge")};
  auto r = system_proxy::platform::apply("global", "::1", 8080, true, std::nullopt, options);
  ASSERT_TRUE(r.has_value()) << r.error().to_string_alternate();
  EXPECT_TRUE(r->succeeded.empty());
  EXPECT_EQ(r->failed, (std::vector<system_proxy::TargetFailure>{
                           {"configuration", "Ethernet/Wi-Fi services", "no matching network services were found"}}));
  EXPECT_EQ(get_string(nullptr, "mode"), "none");
  EXPECT_EQ(get_string("http", "host"), "");
}

TEST_F(GSettingsProxy, BadInputAndLinkErrorsAreSetupErrors) {
  // The byte 0xff cannot occur in UTF-8, and GSettings strings have to be valid UTF-8.
  auto r = system_proxy::platform::apply("global", "bad\xff", 1, true, std::nullopt, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string_alternate(), "the proxy host is not valid UTF-8 text");
  // The explicit length keeps the zero byte inside the view. A C string would end at it, so the
  // text could not be stored as given.
  r = system_proxy::platform::apply("off", "", std::nullopt, false, std::string_view("a\0b", 3), options);
  ASSERT_FALSE(r.has_value());

  options.links = []() -> Result<std::vector<LinkFacts>, ChainError> { return unexpected(ChainError("no netlink")); };
  r = system_proxy::platform::apply("off", "", std::nullopt, false, std::nullopt, options);
  ASSERT_FALSE(r.has_value());
  // Checked after all three failures: none of them may have written a mode.
  EXPECT_EQ(get_string(nullptr, "mode"), "none");
  // Turns the error into the same kind of report that the command prints when its applier fails.
  auto report = system_proxy::platform::setup_failure("off", r.error().context("outer"));
  EXPECT_EQ(report.failed, (std::vector<system_proxy::TargetFailure>{
                               {"configuration", "GSettings", "outer: no netlink"}}));
}

// Runs the whole path from the command words to the stored values. The callback forwards to the
// real applier with the fixture's options, so the links are the made-up ones and not those of the
// machine.
TEST_F(GSettingsProxy, CommandPrintsTheApplierReport) {
  Harness h;
  h.env.apply_proxy = [this](std::string_view op, std::string_view host, std::optional<std::uint16_t> port, bool on,
                             std::optional<std::string_view> bypass) {
    return system_proxy::platform::apply(op, host, port, on, bypass, options);
  };
  ASSERT_TRUE(run_system_proxy_command({"global", "[::1]:8080", "-"}, h.env).has_value());
  EXPECT_EQ(h.out.str(),
            "{\"operation\":\"global\",\"succeeded\":[{\"scope\":\"network_service\",\"name\":\"eth0\"},"
            "{\"scope\":\"network_service\",\"name\":\"wlan0\"}],\"failed\":[]}\n");
  EXPECT_EQ(get_string("socks", "host"), "::1");
  EXPECT_EQ(get_int("https", "port"), 8080);
  // The "-" is stored like any other entry.
  auto want = kDefaults;
  want.push_back("-");
  EXPECT_EQ(ignore_hosts(), want);
}

// ---- System IPv6 on a real interface in a network namespace of its own -----

int read_sysctl(const std::string& name, const char* key) {
  // Gives -1 for a setting that cannot be read, which keeps a missing file distinct from a real 0.
  std::string v = read_file(fs::path("/proc/sys/net/ipv6/conf") / name / key);
  return v.empty() ? -1 : std::atoi(v.c_str());
}

bool has_link_local(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An entry may come without an address, so the pointer is tested before the family. The family
    // check is also what makes the cast below valid.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6 || name != a->ifa_name) continue;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
    // The loop runs to its end rather than returning on a match, so the list is freed on every
    // path.
    found = found || IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr);
  }
  ::freeifaddrs(list);
  return found;
}

// Exercises the switch against the kernel itself. It needs root and works in its own network
// namespace, so the machine's interfaces are not affected. Making the mounts private as well keeps
// the sysfs mounted here from spreading back to the parent mount namespace.
TEST(SystemIpv6Namespace, SwitchesARealInterfaceThroughProcSys) {
  QUARN_REQUIRE_ROOT("a network namespace");
  QUARN_IN_NETNS([] {
    // A private mount namespace with this network namespace's sysfs, so the
    // wireless lookup sees this namespace's interfaces too.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
      test::netns_skip("cannot mount sysfs in a private mount namespace");
    }
    SystemSettingsEnv env;
    // A dummy device is the stand-in wired interface; kernels built without
    // it get an ifb device, admitted by the rule for this test only.
    if (std::system("ip link add d0 type dummy 2>/dev/null") != 0) {
      if (std::system("ip link add d0 type ifb 2>/dev/null") != 0) test::netns_skip("cannot create a dummy or ifb device");
      // The kind is appended, so the last element of the list names the device in use; the
      // expected link listing further down takes it from there.
      env.ipv6.rule.software_ethernet_kinds.push_back("ifb");
      std::printf("note: this kernel has no dummy devices; using an ifb device\n");
    }
    ASSERT_TRUE(test::link_up("d0"));
    // The kernel assigns the link-local address some time after the link comes up. This waits for
    // it in steps of 10 ms, at most 200 times, so for about two seconds.
    for (int i = 0; i < 200 && !has_link_local("d0"); ++i) ::usleep(10 * 1000);
    ASSERT_TRUE(has_link_local("d0")) << "the interface got no link-local address";
    ASSERT_TRUE(fs::is_directory("/proc/sys/net/ipv6/conf/d0")) << "/proc/sys/net must show this namespace";
    // The test has to start from automatic settings, or switching them off would prove nothing.
    ASSERT_EQ(read_sysctl("d0", "accept_ra"), 1);
    ASSERT_EQ(read_sysctl("d0", "autoconf"), 1);

    // A veth pair must be left alone; its accept_ra 0 shows whether "on" touched it.
    const bool veth = std::system("ip link add v0 type veth peer name v1 2>/dev/null") == 0;
    // The pair is optional: on a kernel without veth support, the checks that depend on it are
    // left out.
    if (veth) {
      ASSERT_TRUE(test::link_up("v0"));
      // The temporary stream is closed at the end of the statement, so the value has reached the
      // kernel before it is read back.
      std::ofstream("/proc/sys/net/ipv6/conf/v0/accept_ra") << "0\n";
      ASSERT_EQ(read_sysctl("v0", "accept_ra"), 0);
    }

    auto links = platform::read_links();
    ASSERT_TRUE(links.has_value()) << links.error().to_string_alternate();
    std::vector<std::string> seen;
    // Each link is noted as name, hardware type and kind. The type is 772 for loopback and 1 for
    // Ethernet, and loopback has no kind.
    for (const auto& l : *links) seen.push_back(l.name + "/" + std::to_string(l.type) + "/" + l.kind);
    std::vector<std::string> want{"lo/772/", "d0/1/" + env.ipv6.rule.software_ethernet_kinds.back()};
    if (veth) {
      want.push_back("v1/1/veth");
      want.push_back("v0/1/veth");
    }
    // The comparison ignores order, since the order of the raw listing does not matter here;
    // sorting is the job of select_services.
    EXPECT_THAT(seen, ::testing::UnorderedElementsAreArray(want));
    auto services = platform::select_services(*links, env.ipv6.rule);
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].name, "d0");
    EXPECT_EQ(services[0].kind, ServiceKind::Ethernet);

    std::ostringstream out, err;
    env.out = &out;
    env.err = &err;
    // Runs one command on cleared streams and returns its JSON; the text can then be read from
    // err.
    auto run = [&](std::vector<std::string> words) {
      out.str("");
      err.str("");
      auto r = run_system_ipv6_command(words, env);
      // An ASSERT macro would not compile here, because it returns without a value and this lambda
      // returns a string.
      EXPECT_TRUE(r.has_value()) << r.error().to_string_alternate();
      return out.str();
    };

    EXPECT_EQ(run({"off", "d0"}),
              "{\"operation\":\"off\",\"all_off\":true,\"interfaces\":[{\"name\":\"d0\",\"method\":\"off\"}],"
              "\"failed\":[]}\n");
    EXPECT_EQ(err.str(), "System IPv6 off: 1 interface(s), 0 failed\n  [off] d0\n  all off: true\n");
    EXPECT_EQ(read_sysctl("d0", "accept_ra"), 0);
    EXPECT_EQ(read_sysctl("d0", "autoconf"), 0);
    // IPv6 must stay enabled. Disabling it would remove the link-local address that the next line
    // looks for.
    EXPECT_EQ(read_sysctl("d0", "disable_ipv6"), 0);
    EXPECT_TRUE(has_link_local("d0")) << "link-local only keeps the link-local address";

    // A separate query reads the state back from the kernel, so this does not just repeat what the
    // off command reported.
    EXPECT_EQ(run({"query"}),
              "{\"operation\":\"query\",\"all_off\":true,\"interfaces\":[{\"name\":\"d0\",\"method\":\"off\"}],"
              "\"failed\":[]}\n");

    EXPECT_EQ(run({"on", "eth-none"}),
              "{\"operation\":\"on\",\"interfaces\":[],\"failed\":[{\"name\":\"Ethernet/Wi-Fi services\","
              "\"error\":\"no matching network services were found\"}]}\n");
    // The unmatched name must not lead to a change, so the setting is still 0 from the off
    // command.
    EXPECT_EQ(read_sysctl("d0", "accept_ra"), 0);

    EXPECT_EQ(run({"on"}),
              "{\"operation\":\"on\",\"all_off\":false,\"interfaces\":[{\"name\":\"d0\",\"method\":\"automatic\"}],"
              "\"failed\":[]}\n");
    EXPECT_EQ(read_sysctl("d0", "accept_ra"), 1);
    EXPECT_EQ(read_sysctl("d0", "autoconf"), 1);
    if (veth) {
      // The value 0 was planted before the run. Since on writes 1, a 0 here shows that the veth
      // end was passed over.
      EXPECT_EQ(read_sysctl("v0", "accept_ra"), 0);
    }

    EXPECT_EQ(run({"query"}),
              "{\"operation\":\"query\",\"all_off\":false,\"interfaces\":[{\"name\":\"d0\",\"method\":\"automatic\"}],"
              "\"failed\":[]}\n");
    EXPECT_EQ(err.str(), "System IPv6 query: 1 interface(s), 0 failed\n  [automatic] d0\n  all off: false\n");
  });
  // The interface lived only in the namespace.
  EXPECT_FALSE(fs::exists("/proc/sys/net/ipv6/conf/d0"));
}

}  // namespace
}  // namespace quarn
