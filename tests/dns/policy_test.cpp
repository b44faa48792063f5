/*
 * Checks how a nameserver policy maps names to client lists, how a route slot consults an
 * installed matcher, and how a fallback filter judges names and answers. The policy tests build
 * from key and client pairs, look names up and turn the returned pointer into a small number, so
 * that a table row can state the expected list as an integer. Warnings are counted through a
 * process-wide log sink, which has to exist before the build call that logs them. The GeoIP tests
 * share database files that a Perl script writes once for the whole suite.
 */
#include "dns/policy.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/required_peer.h"

#include "common/log.h"
#include "rules/geoip.h"
#include "rules/geosite.h"

namespace quarn::dns {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced without a check, so the text has to be a valid address literal.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

// Clients are opaque here: distinct handles that are never dereferenced.
DnsClientList clients(int tag) {
  // The aliasing constructor shares ownership of the int but exposes its address as the client
  // pointer. Lists therefore compare by identity: copies of one list are equal, while two lists
  // that are alive together from separate calls differ, even with the same tag.
  auto token = std::make_shared<int>(tag);
  return DnsClientList{std::shared_ptr<DnsClient>(token, reinterpret_cast<DnsClient*>(token.get()))};
}

// Installs itself as the log sink on construction and leaves no sink at all on destruction.
// Instances must therefore not be nested: after the inner one ends, the outer one would receive
// nothing more.
class CaptureSink : public log::Sink {
 public:
  CaptureSink() { log::set_sink(this); }
  ~CaptureSink() override { log::set_sink(nullptr); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& e) override {
    std::lock_guard lock(mu_);
    // A stored line is the level name, a space and the message, which is why the texts given to
    // count() begin with "WARN ".
    lines_.push_back(std::string(log::level_name(e.level)) + " " + std::string(e.message));
  }
  // Compares whole lines, not substrings, and adds each comparison as 0 or 1. A warning whose
  // wording changes slightly is counted as absent.
  std::size_t count(std::string_view line) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Which of the named client lists a lookup returned (0: none).
struct Named {
  std::vector<std::pair<int, DnsClientList>> lists;
  // Compares list contents, that is client pointers, and returns the tag of the first equal list.
  // A list that is none of the named ones gives -1, so a wrong hit cannot pass for the 0 of a
  // miss.
  int which(const DnsClientList* got) const {
    if (got == nullptr) return 0;
    for (const auto& [tag, l] : lists) {
      if (*got == l) return tag;
    }
    return -1;
  }
};

// A "geosite:" or "rule-set:" prefix carries over to the later pieces of the same key, so "
// GeoSite:CN, google ," becomes "geosite:cn" and "geosite:google". Pieces that are blank after
// trimming vanish, and a key made of nothing else expands to an empty list.
TEST(NameserverPolicyKeys, ExpandSplitsTrimsAndLowers) {
  struct Case {
    std::string_view key;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Example.COM", {"example.com"}},
      {" a.com , B.com,,  ", {"a.com", "b.com"}},
      {" GeoSite:CN, google ,", {"geosite:cn", "geosite:google"}},
      {"RULE-SET:x,y", {"rule-set:x", "rule-set:y"}},
      {"example.com,rule-set:x", {"example.com", "rule-set:x"}},
      {"+.Foo.org,*.bar.org,.baz.org", {"+.foo.org", "*.bar.org", ".baz.org"}},
      {"", {}},
      {" , ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_policy_keys(c.key), c.want) << c.key;
}

// The key forms differ in reach. "+." covers the base name and names at greater depth, "*."
// exactly one extra label, "." one or more extra labels but not the base, and a plain key just the
// name itself. So b.a.star.net misses "*.star.net" while b.a.dot.net hits ".dot.net".
TEST(NameserverPolicyLookup, KeyFormsMatchInAnyCaseAndWithTrailingDots) {
  const DnsClientList a = clients(1), b = clients(2), c = clients(3), d = clients(4), e = clients(5);
  const std::vector<PolicyKeyClients> keys = {
      {"+.Example.com", a},
      {"Exact.ORG", b},
      {"*.star.net", c},
      {".dot.net", d},
      {"trailing.example.", e},
  };
  // None of the keys has a geosite prefix, so the build needs no database.
  const NameserverPolicy policy = NameserverPolicy::build(keys, nullptr);
  const Named named{{{1, a}, {2, b}, {3, c}, {4, d}, {5, e}}};
  struct Case {
    std::string_view name;
    int want;
  };
  // Queried names are trimmed, lowered and freed of trailing dots, also of several as in
  // "Trailing.Example..". "example.comx" guards against a prefix match, and "..." has no labels
  // left to match.
  const Case cases[] = {
      {"a.example.com", 1}, {"A.Example.COM", 1}, {"b.a.example.com", 1}, {"example.com", 1},
      {"Example.COM", 1},   {"example.com.", 1},  {" example.com ", 1},   {"example.comx", 0},
      {"exact.org", 2},     {"EXACT.ORG.", 2},    {"a.exact.org", 0},     {"a.star.net", 3},
      {"A.STAR.NET.", 3},   {"b.a.star.net", 0},  {"star.net", 0},        {"a.dot.net", 4},
      {"b.a.dot.net", 4},   {"dot.net", 0},       {"trailing.example", 5}, {"Trailing.Example..", 5},
      {"", 0},              {"...", 0},           {"other.com", 0},
  };
  for (const Case& cs : cases) EXPECT_EQ(named.which(policy.lookup(cs.name)), cs.want) << cs.name;
}

// "+.base.example" would match the base name as well, but a plain key for that name takes
// precedence in either insertion order. The wildcard goes on serving the names below it.
TEST(NameserverPolicyLookup, PlainPatternOwnsTheBaseWhateverTheOrder) {
  const DnsClientList a = clients(1), c = clients(3);
  const std::vector<std::vector<PolicyKeyClients>> orders = {
      {{"+.base.example", a}, {"base.example", c}},
      {{"base.example", c}, {"+.base.example", a}},
  };
  const Named named{{{1, a}, {3, c}}};
  for (const auto& keys : orders) {
    const NameserverPolicy policy = NameserverPolicy::build(keys, nullptr);
    EXPECT_EQ(named.which(policy.lookup("base.example")), 3);
    EXPECT_EQ(named.which(policy.lookup("Base.Example.")), 3);
    EXPECT_EQ(named.which(policy.lookup("x.base.example")), 1);
    EXPECT_EQ(named.which(policy.lookup("X.y.BASE.example")), 1);
  }
}

// Duplicates are resolved differently by form: a second plain key replaces the first, while a
// second "+." key leaves the first in place for both the base and its subdomains.
TEST(NameserverPolicyLookup, RepeatedPatternsLastPlainWinsFirstWildcardWins) {
  const DnsClientList a = clients(1), b = clients(2);
  const Named named{{{1, a}, {2, b}}};
  const std::vector<PolicyKeyClients> plain = {{"example.com", a}, {"example.com", b}};
  EXPECT_EQ(named.which(NameserverPolicy::build(plain, nullptr).lookup("example.com")), 2);
  const std::vector<PolicyKeyClients> wild = {{"+.example.com", a}, {"+.example.com", b}};
  const NameserverPolicy policy = NameserverPolicy::build(wild, nullptr);
  EXPECT_EQ(named.which(policy.lookup("example.com")), 1);
  EXPECT_EQ(named.which(policy.lookup("a.example.com")), 1);
  // The distinct clients, once each, in first-use order.
  EXPECT_EQ(policy.clients(), (DnsClientList{a[0], b[0]}));
}

// Warnings are given once per kind, not per key: "rule-set:x" and "other:thing" share one, and the
// two geosite keys share another because no database is passed. An unsupported piece does not
// spoil its neighbours, so example.com from the first key still works.
TEST(NameserverPolicyLookup, PrefixedPiecesAreSkippedWithOneWarningEach) {
  const DnsClientList a = clients(1), b = clients(2);
  // The warnings are logged during the build, so the sink has to be installed before it.
  CaptureSink sink;
  const std::vector<PolicyKeyClients> keys = {
      {"example.com,rule-set:x", a},
      {"other:thing", a},
      {"geosite:cn", b},
      {"GEOSITE:google", b},
      {"+.", a},
      {"*..", a},
  };
  const NameserverPolicy policy = NameserverPolicy::build(keys, nullptr);
  // This compares pointers: both spellings have to reach the very same stored list.
  EXPECT_EQ(policy.lookup("example.com"), policy.lookup("EXAMPLE.com."));
  ASSERT_NE(policy.lookup("example.com"), nullptr);
  EXPECT_EQ(*policy.lookup("example.com"), a);
  EXPECT_TRUE(policy.matchers().empty());
  // "+." and "*.." have no name behind the wildcard, so they must not leave an entry that a bare
  // "+", "*" or empty name could hit.
  EXPECT_EQ(policy.lookup("+"), nullptr);
  EXPECT_EQ(policy.lookup("*"), nullptr);
  EXPECT_EQ(policy.lookup(""), nullptr);
  EXPECT_EQ(sink.count("WARN nameserver-policy: unsupported prefixed patterns such as 'rule-set:' will be skipped"),
            1u);
  EXPECT_EQ(sink.count("WARN nameserver-policy: geosite: patterns require a loaded geosite DB; skipping geosite "
                       "policy entries"),
            1u);
}

// A V2Ray geosite list, encoded by hand (protocol-buffer wire format).
std::string varint(std::uint64_t v) {
  // Writes seven bits per byte, lowest group first, and sets the high bit while more groups
  // follow: 300 becomes AC 02. The loop tests at its end so that zero still yields one byte.
  std::string out;
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (v != 0);
  return out;
}
std::string field_bytes(int number, std::string_view bytes) {
  // The tag is the field number shifted by three plus wire type 2 (length-delimited), so field 1
  // gives 0x0A and field 2 gives 0x12. The byte count follows the tag, then the bytes.
  return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(bytes.size()) + std::string(bytes);
}
std::string field_varint(int number, std::uint64_t v) {
  // Wire type 0 marks a varint and adds nothing to the shifted number: field 1 gives the tag 0x08.
  return varint(static_cast<std::uint64_t>(number) << 3) + varint(v);
}
std::string geosite_entry(std::string_view code, std::initializer_list<std::string_view> domains) {
  std::string out = field_bytes(1, code);
  for (std::string_view d : domains) out += field_bytes(2, field_varint(1, 2) + field_bytes(2, d));
  return out;
}

// "shared.example" is both in the CN category and under a "+." key, so it shows which source is
// consulted first.
TEST(NameserverPolicyLookup, GeositeMatchersComeAfterDomainPatterns) {
  const std::string dat = field_bytes(1, geosite_entry("CN", {"baidu.com", "shared.example"})) +
                          field_bytes(1, geosite_entry("GOOGLE", {"google.com"}));
  // The wanted codes are lower case while the encoded ones are upper case, so categories have to
  // be found regardless of case.
  GeositeWanted wanted = {"cn", "google"};
  auto db = GeositeDB::from_bytes(std::string_view(dat), wanted);
  ASSERT_TRUE(db) << db.error().to_string();
  auto shared_db = std::make_shared<const GeositeDB>(std::move(*db));

  const DnsClientList g = clients(1), d = clients(2);
  const std::vector<PolicyKeyClients> keys = {{"GeoSite:cn, google", g}, {"+.shared.example", d}};
  const NameserverPolicy policy = NameserverPolicy::build(keys, shared_db);
  // The prefix carried over to "google" makes two matchers out of one key. The "+." key adds none,
  // as it is a domain pattern.
  ASSERT_EQ(policy.matchers().size(), 2u);
  const Named named{{{1, g}, {2, d}}};
  struct Case {
    std::string_view name;
    int want;
  };
  const Case cases[] = {
      {"www.baidu.com", 1}, {"WWW.Baidu.COM.", 1}, {"google.com", 1},
      {"a.shared.example", 2},  // a domain pattern beats a category
      {"shared.example", 2},   {"example.org", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(named.which(policy.lookup(c.name)), c.want) << c.name;
}

// ---------------------------------------------------------------------------
// Route hook

class RecordingMatcher : public RuleMatcher {
 public:
  // The verdict depends on whether an address was passed, so the test can tell from the result
  // alone that the slot forwarded it. The copy in `seen` is mutable because the interface method
  // is const.
  DnsRouteClass match_route(const Metadata& m) const override {
    seen = m;
    return m.destination_ip ? DnsRouteClass::Proxy : DnsRouteClass::NeedsIp;
  }
  mutable Metadata seen;
};

// The slot refers to the matcher without owning it, so its answer is Undecided both before a
// matcher is installed and after the last owner has let go.
TEST(RuleMatcherSlot, AsksTheInstalledMatcherWhileItLives) {
  RuleMatcherSlot slot;
  EXPECT_EQ(slot.match_dns_route("example.com", std::nullopt), DnsRouteClass::Undecided);  // engine starting

  auto matcher = std::make_shared<RecordingMatcher>();
  slot.set(matcher);
  // The matcher is given the host in lower case, whatever the caller's spelling, together with
  // fixed values for the inbound type and the network.
  EXPECT_EQ(slot.match_dns_route("Example.COM", std::nullopt), DnsRouteClass::NeedsIp);
  EXPECT_EQ(matcher->seen.host.view(), "example.com");
  EXPECT_EQ(matcher->seen.type, InboundType::Inner);
  EXPECT_EQ(matcher->seen.network, Network::Tcp);
  EXPECT_FALSE(matcher->seen.source_ip);
  EXPECT_EQ(slot.match_dns_route("example.com", ip("1.2.3.4")), DnsRouteClass::Proxy);
  EXPECT_EQ(matcher->seen.destination_ip, ip("1.2.3.4"));

  matcher.reset();  // the dispatcher is gone; the slot does not keep it alive
  EXPECT_EQ(slot.match_dns_route("example.com", std::nullopt), DnsRouteClass::Undecided);
}

// ---------------------------------------------------------------------------
// Fallback filter

TEST(FallbackFilter, DomainPatternsAndCidrs) {
  // With the GeoIP gate off the database path plays no part, and no database is loaded from it.
  config::RawFallbackFilter raw;
  raw.geoip = false;
  // The middle entry is invalid: it costs one warning and is dropped, while its two neighbours
  // stay in force.
  raw.ipcidr = std::vector<std::string>{"10.0.0.0/8", "not-a-net", "2001:db8::/32"};
  raw.domain = std::vector<std::string>{"*.star.example", ".dot.example", "plain.example", "+.Plus.Example"};
  CaptureSink sink;
  const FallbackFilter f = build_fallback_filter(raw, "/nonexistent/Country.mmdb");
  EXPECT_EQ(sink.count("WARN fallback-filter.ipcidr: skipping invalid CIDR 'not-a-net': invalid IP address syntax"),
            1u);
  EXPECT_EQ(f.ipcidr.size(), 2u);
  EXPECT_FALSE(f.mmdb);

  struct DomainCase {
    std::string_view name;
    bool want;
  };
  // "*." reaches further here than in the nameserver policy: it covers the base name and names at
  // greater depth, not just one label. A leading dot still leaves the base out, and a plain entry
  // matches only itself.
  const DomainCase domains[] = {
      {"star.example", true},  {"a.star.example", true},   {"b.a.star.example", true},
      {"dot.example", false},  {"a.dot.example", true},    {"b.a.dot.example", true},
      {"plain.example", true}, {"a.plain.example", false}, {"plus.example", true},
      {"A.PLUS.example.", true}, {"other.example", false},
  };
  for (const DomainCase& c : domains) EXPECT_EQ(f.domain_matches(c.name), c.want) << c.name;

  struct GateCase {
    std::vector<IpAddr> answer;
    bool want;
  };
  const GateCase gates[] = {
      {{ip("1.1.1.1"), ip("10.1.2.3")}, true}, {{ip("1.1.1.1")}, false},
      {{ip("2001:db8::1")}, true},             {{ip("::ffff:10.0.0.1")}, false},  // families never mix
      {{}, false},
  };
  for (const GateCase& c : gates) EXPECT_EQ(f.ip_gated(c.answer), c.want) << c.answer.size();
}

// Without a configuration the gate is on and the expected code is CN. If the database cannot be
// opened the filter is still built, with one warning.
TEST(FallbackFilter, DefaultsAndMissingDatabase) {
  CaptureSink sink;
  const FallbackFilter f = build_fallback_filter(std::nullopt, "/nonexistent/Country.mmdb");
  EXPECT_TRUE(f.geoip);
  EXPECT_EQ(f.geoip_code, "CN");
  EXPECT_FALSE(f.mmdb);
  EXPECT_FALSE(f.ip_gated(std::vector{ip("8.8.8.8")}));
  // The same path is opened again just to obtain the reader's own error text, so the expected line
  // does not hard-code it.
  const auto reader = MmdbReader::open("/nonexistent/Country.mmdb");
  ASSERT_FALSE(reader);
  EXPECT_EQ(sink.count("WARN fallback-filter: geoip=true but GeoIP database not available at "
                       "/nonexistent/Country.mmdb: " +
                       reader.error() +
                       " — GeoIP gate disabled (Class B per ADR-0002). Download Country.mmdb to enable "
                       "GeoIP-based fallback filtering."),
            1u);
}

// Codes are compared over their full length, so "C" does not match "Cn". An empty code list
// matches nothing.
TEST(FallbackFilter, GeoipCodeMatchesIgnoresAsciiCaseOnly) {
  const std::vector<std::string> codes = {"us", "Cn"};
  EXPECT_TRUE(geoip_code_matches(codes, "CN"));
  EXPECT_FALSE(geoip_code_matches(codes, "C"));
  EXPECT_FALSE(geoip_code_matches(codes, "de"));
  EXPECT_FALSE(geoip_code_matches({}, "CN"));
}

// MaxMind DB fixtures for the GeoIP gate.
constexpr std::string_view kWriter = R"PERL(
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;
use MaxMind::DB::Writer::Serializer;
{
    # Records that are arrays at the top level need a member type.
    no warnings 'redefine';
    my $orig = \&MaxMind::DB::Writer::Serializer::_encode_array;
    *MaxMind::DB::Writer::Serializer::_encode_array = sub {
        my ($self, $array, $type) = @_;
        $orig->($self, $array, $type // 'utf8_string');
    };
}
my $dir = shift or die;
sub write_db {
    my ($path, %args) = @_;
    my $records = delete $args{records};
    my $tree = MaxMind::DB::Writer::Tree->new(
        record_size => 24, languages => ['en'], description => { en => 'fixture' },
        remove_reserved_networks => 0, %args);
    $tree->insert_network($_->[0], $_->[1]) for @$records;
    open my $fh, '>:raw', $path or die "cannot write $path: $!\n";
    $tree->write_tree($fh);
    close $fh or die;
}
my %country_types = (country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string');
write_db("$dir/country.mmdb", ip_version => 6, database_type => 'GeoIP2-Country', alias_ipv6_to_ipv4 => 1,
    map_key_type_callback => sub { $country_types{ $_[0] } },
    records => [
        ['1.0.0.0/24',     { country => { iso_code => 'CN' } }],
        ['1.0.1.0/24',     { country => { iso_code => 'CN' } }],
        ['8.8.8.0/24',     { country => { iso_code => 'US' } }],
        ['9.9.9.0/24',     { names => { en => 'no country' } }],
        ['2400:da00::/32', { country => { iso_code => 'CN' } }],
        ['2404:6800::/32', { country => { iso_code => 'US' } }],
    ]);
write_db("$dir/sing.mmdb", ip_version => 6, database_type => 'sing-geoip', alias_ipv6_to_ipv4 => 1,
    root_data_type => 'utf8_string', map_key_type_callback => sub { 'utf8_string' },
    records => [['1.0.0.0/24', 'cn'], ['8.8.8.0/24', 'us']]);
write_db("$dir/meta.mmdb", ip_version => 4, database_type => 'Meta-geoip0',
    root_data_type => 'array', map_key_type_callback => sub { 'utf8_string' },
    records => [['1.0.0.0/24', ['hk', 'CN']], ['8.8.8.0/24', ['us', 'de']], ['9.9.9.0/24', []]]);
)PERL";

// Shares one set of generated databases between the tests of the suite. Suite set-up merely
// records whether generation worked, and the per-test set-up turns that record into a result for
// each test.
class GeoipGate : public ::testing::Test {
 protected:
  // An early return leaves ok_ false. If the Perl module is what is missing, SetUp() deals with
  // that before it looks at ok_.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-policy-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the mutable string. dir_ is set only after
    // success, so tear-down removes just a directory created here.
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = new fs::path(tmpl);
    const std::string perl = QUARN_PERL;
    if (!test_support::missing_perl_module("MaxMind::DB::Writer::Tree").empty()) return;
    {
      // The stream lives in its own scope so that the script is flushed and closed before Perl
      // reads it.
      std::ofstream script(*dir_ / "writer.pl");
      script << kWriter;
    }
    const std::string cmd = perl + " '" + (*dir_ / "writer.pl").string() + "' '" + dir_->string() + "'";
    // The script dies on a write error, and its non-zero exit status then leaves ok_ false.
    ok_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) {
      std::error_code ec;
      // The overload with an error code is used so that a directory that cannot be removed does
      // not throw out of tear-down.
      fs::remove_all(*dir_, ec);
      delete dir_;
      dir_ = nullptr;
    }
  }
  void SetUp() override {
    // The module requirement comes first, so a missing module is reported as such and not as a
    // failed script.
    QUARN_REQUIRE_PERL_MODULE("MaxMind::DB::Writer::Tree");
    ASSERT_TRUE(ok_) << "the GeoIP fixture writer script failed";
  }

  // Leaves `geoip` unset, which means on, and checks that the database was loaded. Otherwise the
  // rows that expect no gating would pass for the wrong reason.
  static FallbackFilter filter(std::string_view db, std::string code = "CN") {
    config::RawFallbackFilter raw;
    raw.geoip_code = std::move(code);
    FallbackFilter f = build_fallback_filter(raw, (*dir_ / db).string());
    EXPECT_TRUE(f.mmdb) << db;
    return f;
  }

  // Null until the temporary directory exists. Owned by the suite's set-up and tear-down, not by a
  // single test.
  static fs::path* dir_;
  static bool ok_;
};
fs::path* GeoipGate::dir_ = nullptr;
bool GeoipGate::ok_ = false;

// The answer is kept as text and parsed inside the test loop. `code` is the expected country, and
// `want` says whether the answer is to be distrusted.
struct GateCase {
  std::string_view db;
  std::string code;
  std::vector<std::string_view> answer;
  bool want;
};

TEST_F(GeoipGate, AnyAddressRecordedWithAnotherCountryGates) {
  const GateCase cases[] = {
      // country -> iso_code maps
      {"country.mmdb", "cn", {"1.0.0.1", "1.0.1.1"}, false},
      {"country.mmdb", "CN", {"1.0.0.1", "8.8.8.8"}, true},
      {"country.mmdb", "CN", {"9.9.9.9"}, false},    // record without a country
      {"country.mmdb", "CN", {"5.5.5.5"}, false},    // no record
      {"country.mmdb", "CN", {"2400:da00::1"}, false},
      {"country.mmdb", "CN", {"2404:6800::1"}, true},
      {"country.mmdb", "US", {"::ffff:8.8.8.8"}, false},
      {"country.mmdb", "CN", {}, false},
      // bare code strings
      {"sing.mmdb", "CN", {"1.0.0.1"}, false},
      {"sing.mmdb", "CN", {"8.8.8.8"}, true},
      // arrays of codes in an IPv4-only database
      {"meta.mmdb", "cn", {"1.0.0.1"}, false},
      {"meta.mmdb", "CN", {"8.8.8.8"}, true},
      {"meta.mmdb", "DE", {"8.8.8.8"}, false},
      {"meta.mmdb", "CN", {"9.9.9.9"}, false},        // empty list: no recorded country
      {"meta.mmdb", "CN", {"2404:6800::1"}, false},   // IPv6 in an IPv4 database
      {"meta.mmdb", "CN", {"2404:6800::1", "8.8.8.8"}, true},
  };
  for (const GateCase& c : cases) {
    std::vector<IpAddr> answer;
    for (auto t : c.answer) answer.push_back(ip(t));
    // The expected code is part of the filter, so each row builds its own.
    const FallbackFilter f = filter(c.db, c.code);
    EXPECT_EQ(f.ip_gated(answer), c.want) << c.db << " " << c.code << " " << (c.answer.empty() ? "" : c.answer[0]);
  }
}

// The switch works at both stages: it silences a database that is already loaded, and at build
// time it keeps the database from being loaded.
TEST_F(GeoipGate, GeoipOffIgnoresTheDatabase) {
  FallbackFilter f = filter("country.mmdb");
  f.geoip = false;
  EXPECT_FALSE(f.ip_gated(std::vector{ip("8.8.8.8")}));
  config::RawFallbackFilter raw;
  raw.geoip = false;
  EXPECT_FALSE(build_fallback_filter(raw, (*dir_ / "country.mmdb").string()).mmdb);
}

}  // namespace
}  // namespace quarn::dns
