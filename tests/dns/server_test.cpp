// The DNS listener's question parser and replies, the fake-IP pool, its
// stores and the fake-IP filter.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blocking.h"
#include "tests/support/wait.h"
#include "dns/fakeip.h"
#include "dns/fakeip_file_store.h"
#include "dns/fakeip_filter.h"
#include "dns/message.h"
#include "dns/server.h"
#include "tests/dns/query_test_util.h"

#include <boost/asio/executor_work_guard.hpp>

namespace quarn::dns {
namespace {

using fakeip::FileStore;
using fakeip::MemoryStore;
using fakeip::PersistedSnapshot;
using fakeip::Pool;
using test::run;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Dereferences unchecked: the text must be a valid address.
IpAddr ip(const char* t) { return *IpAddr::parse(t); }

// A query for one name: header with the ID and question count 1, then the
// question with the given type and class.
Bytes query_for(const std::string& name, std::uint16_t qtype, std::uint16_t qclass = 1, std::uint16_t id = 0x1234) {
  // "a.test" with type 1 gives 24 bytes: 12 of header, then 01 'a' 04 "test" 00 for the name, then
  // two each for type and class. The 0x01 in the third byte is the recursion-desired flag.
  Bytes q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // The last label has no dot after it, so dot becomes the size and start moves one past it, which
  // ends the loop. An empty name skips the loop and leaves just the root byte. Give names without
  // a trailing dot: it would add a second zero byte.
  while (start <= name.size() && !name.empty()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(static_cast<std::uint8_t>(qtype >> 8));
  q.push_back(static_cast<std::uint8_t>(qtype));
  q.push_back(static_cast<std::uint8_t>(qclass >> 8));
  q.push_back(static_cast<std::uint8_t>(qclass));
  return q;
}

// ---- Question parsing ------------------------------------------------------------------------------

TEST(DnsServerQuestion, ParsesQuestionsAndNamesEachFault) {
  struct Case {
    Bytes bytes;
    std::optional<QueryError> error;
    std::string name;
    std::uint16_t qtype = 0;
    std::size_t end = 0;
  };
  // The bytes start after the message header, and `end` counts what the question used. In the
  // "a.b.Cd" case that is 4 + 3 + 1 for the name and 4 for type and class, 12 in all, with the
  // trailing 0xff left over. A dot inside a label and the letter case are kept, a compression
  // pointer (0xC0) is refused as a cut label, and a byte that is not UTF-8 becomes U+FFFD.
  const std::vector<Case> cases = {
      {{}, QueryError::QuestionTruncated, ""},
      {{3, 'a', 'b'}, QueryError::LabelTruncated, ""},
      {{0xC0, 0x0C, 0, 1, 0, 1}, QueryError::LabelTruncated, ""},
      {{1, 'a', 0, 0, 1, 0}, QueryError::TypeClassTruncated, ""},
      {{1, 'a', 0, 0, 1, 0, 1}, std::nullopt, "a", 1, 7},
      {{0, 0, 28, 0, 1}, std::nullopt, "", 28, 5},
      {{3, 'a', '.', 'b', 2, 'C', 'd', 0, 0x01, 0x00, 0, 3, 0xff}, std::nullopt, "a.b.Cd", 256, 12},
      {{2, 0xff, 'x', 0, 0, 16, 0, 1}, std::nullopt, "\xEF\xBF\xBDx", 16, 8},
  };
  for (const Case& c : cases) {
    auto got = DnsServer::parse_question(c.bytes);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->qtype, c.qtype);
      EXPECT_EQ(got->end, c.end);
    }
  }
}

TEST(DnsServerQuestion, RepliesEchoTheQuestionAndDecode) {
  // Mixed case and class 3 show what is copied and what is not: the question comes back byte for
  // byte, while the answer record keeps the spelling of the name but has class IN.
  const Bytes q = query_for("MiXed.Example", 1, 3);
  const Bytes r = DnsServer::build_response(0x1234, q, 1, ip("192.0.2.7"), 300);
  // Header: flags 0x8180, one question, one answer; the question copied.
  EXPECT_EQ(r[2], 0x81);
  // Recursion available, with reply code 0.
  EXPECT_EQ(r[3], 0x80);
  EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), r.begin() + 12));
  auto m = decode(r);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].to_text(), "MiXed.Example. 300 IN A 192.0.2.7");

  const Bytes r6 = DnsServer::build_response(7, query_for("v6.example", 28), 28, ip("2001:db8::1"), 60);
  auto m6 = decode(r6);
  ASSERT_TRUE(m6.has_value());
  EXPECT_EQ(m6->answers[0].to_text(), "v6.example. 60 IN AAAA 2001:db8::1");

  const Bytes nx = DnsServer::build_nxdomain(9, q);
  // The same flag with reply code 3, NXDOMAIN. The equal size below shows that nothing follows the
  // echoed question.
  EXPECT_EQ(nx[3], 0x83);
  EXPECT_EQ(nx.size(), q.size());
  // A query without a complete question: the header alone.
  const Bytes cut = DnsServer::build_noerror_empty(9, Bytes(q.begin(), q.begin() + 14));
  EXPECT_EQ(cut.size(), 12u);
  EXPECT_EQ(cut[5], 1);
}

// ---- Fake-IP pool ------------------------------------------------------------------------------------

std::shared_ptr<Pool> pool_over(const char* range, std::shared_ptr<fakeip::Store> store = nullptr) {
  // Without a store given, each pool gets a fresh one, so pools in a test share no mappings.
  // Callers use the result unchecked, so the range must be one that Pool::make accepts, such as a
  // /29 or a /125.
  if (!store) store = std::make_shared<MemoryStore>();
  auto p = Pool::make(*IpNet::parse(range), std::move(store));
  EXPECT_TRUE(p.has_value()) << range;
  return p ? *p : nullptr;
}

TEST(FakeIpPool, AllocatesInOrderAndWraps) {
  auto pool = pool_over("198.18.0.1/16");
  // The anchor is the address as written, host bits included, while the first address handed out
  // is the network base plus 4.
  EXPECT_EQ(pool->anchor(), ip("198.18.0.1"));
  EXPECT_EQ(pool->broadcast(), ip("198.18.255.255"));
  // Names are folded to lower case, so both spellings share one address and the reverse lookup
  // gives the lower-case form.
  EXPECT_EQ(pool->lookup("Example.COM"), ip("198.18.0.4"));
  EXPECT_EQ(pool->lookup("example.com"), ip("198.18.0.4"));
  EXPECT_EQ(pool->lookup("b.example"), ip("198.18.0.5"));
  EXPECT_EQ(pool->get_by_ip(ip("198.18.0.4")), std::optional<std::string>("example.com"));
  // A flush also rewinds the cursor: the next new name gets .4 again instead of .6.
  pool->flush();
  EXPECT_EQ(pool->lookup("c.example"), ip("198.18.0.4"));

  // A /29 spans .0 to .7. Handing out starts at .4 and stops before the broadcast address .7,
  // which leaves .4, .5 and .6, so the fourth name wraps round to .4.
  auto small = pool_over("10.0.0.0/29");
  std::vector<IpAddr> got;
  for (const char* h : {"a", "b", "c", "d"}) got.push_back(small->lookup(h));
  EXPECT_EQ(got, (std::vector<IpAddr>{ip("10.0.0.4"), ip("10.0.0.5"), ip("10.0.0.6"), ip("10.0.0.4")}));
  // Reusing .4 for "d" must remove "a" in both directions, or two names would claim one address.
  EXPECT_EQ(small->get_by_ip(ip("10.0.0.4")), std::optional<std::string>("d"));
  EXPECT_EQ(small->store()->get_by_host("a"), std::nullopt);

  auto v6 = pool_over("fd00::/125");
  EXPECT_EQ(v6->lookup("x"), ip("fd00::4"));
}

TEST(FakeIpPool, RejectsTooSmallPrefixesAndBadText) {
  // A /30 ends at base + 3, below the first address a pool hands out, base + 4. The same holds for
  // a /126.
  for (const char* r : {"10.0.0.0/30", "fd00::/126", "10.0.0.1/32"}) {
    auto p = Pool::make(*IpNet::parse(r), std::make_shared<MemoryStore>());
    ASSERT_FALSE(p.has_value()) << r;
    EXPECT_NE(p.error().to_string().find("is too small: at least 4 host addresses required"), std::string::npos);
  }
  auto bad = run(fakeip::build_fakeip_pool("not-a-cidr", "fake-ip-range", false, ""));
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 tests for a prefix, so the parser's own reason after the colon is not
  // pinned.
  EXPECT_EQ(bad.error().rfind("dns.fake-ip-range 'not-a-cidr' is not a valid CIDR: ", 0), 0u);
  auto tiny = run(fakeip::build_fakeip_pool("10.0.0.0/30", "fake-ip-range", false, ""));
  ASSERT_FALSE(tiny.has_value());
  // The builder names the configured field in front of the pool's own message.
  EXPECT_EQ(tiny.error(),
            "cannot build fake-ip-range pool: fakeip prefix '10.0.0.0/30' is too small: at least 4 host addresses "
            "required");
}

TEST(FakeIpStore, MemoryStoreIsBoundedLeastRecentlyUsed) {
  MemoryStore store(4);
  // Fills the store to its capacity of 4, with h0 the oldest entry.
  for (int i = 0; i < 4; ++i) store.put("h" + std::to_string(i), IpAddr::v4(10, 0, 0, static_cast<std::uint8_t>(i)));
  (void)store.get_by_host("h0");           // h0 becomes recent
  EXPECT_TRUE(store.exists(ip("10.0.0.1")));  // exists does not refresh h1
  // From oldest to newest the order is now h1, h2, h3, h0, so the fifth entry pushes out h1. Had
  // exists() counted as a use, h2 would have gone instead.
  store.put("h4", ip("10.0.0.4"));
  EXPECT_EQ(store.get_by_host("h1"), std::nullopt);
  EXPECT_FALSE(store.exists(ip("10.0.0.1")));
  EXPECT_EQ(store.get_by_host("h0"), std::optional<IpAddr>(ip("10.0.0.0")));
  store.del_by_ip(ip("10.0.0.9"));  // never put: nothing happens
  // Deleting by address must remove the name's entry as well.
  store.del_by_ip(ip("10.0.0.0"));
  EXPECT_EQ(store.get_by_host("h0"), std::nullopt);
  // A memory store has no saved cursor to give back.
  EXPECT_EQ(store.get_state(), std::nullopt);
  store.flush();
  EXPECT_FALSE(store.exists(ip("10.0.0.4")));
}

// ---- Fake-IP filter ------------------------------------------------------------------------------------

TEST(FakeIpFilter, BlacklistWhitelistAndEmpty) {
  // The blank pattern is passed over. A plain name also covers its subdomains, and "+." covers the
  // bare name and names at any depth below it.
  const std::vector<std::string> patterns = {"  ", "real.test", "+.plus.test", "*.star.test"};
  const Skipper black(patterns, false);
  const Skipper white(patterns, true);
  struct Case {
    const char* name;
    bool listed;
  };
  for (const Case& c : std::vector<Case>{{"real.test", true},
                                         {"a.real.test", true},
                                         {"plus.test", true},
                                         {"x.y.plus.test", true},
                                         {"a.star.test", true},
                                         {"other.test", false}}) {
    // A skipped name keeps its real address. The whitelist turns the answer round: names not
    // listed are the ones skipped.
    EXPECT_EQ(black.skips(c.name), c.listed) << c.name;
    EXPECT_EQ(white.skips(c.name), !c.listed) << c.name;
  }
  // Must exist before the Skipper below, whose constructor logs the bad pattern.
  test::LogCapture logs;
  // Neither entry yields a usable pattern. An empty whitelist then skips nothing; plain inversion
  // would have skipped every name and left the pool unused.
  const std::vector<std::string> none = {" ", "."};
  const Skipper empty_white(none, true);
  EXPECT_TRUE(empty_white.empty());
  EXPECT_FALSE(empty_white.skips("anything.test"));
  EXPECT_EQ(logs.with_message("fakeip: skipper ignoring unparsable pattern '.'").size(), 1u);
}

// ---- File store ------------------------------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/quarn-fakeip-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as empty text, which lets callers poll for one that does
  // not exist yet.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FakeIpSnapshot, TextRoundTripAndRejections) {
  PersistedSnapshot s;
  s.entries["a.test"] = ip("198.18.0.4");
  s.entries["b.test"] = ip("fd00::5");
  s.offset = ip("198.18.0.4");
  const std::string text = fakeip::serialize_snapshot(s);
  // The exact text pins the format on disk: field order, addresses as strings, no spaces.
  EXPECT_EQ(text, R"({"entries":{"a.test":"198.18.0.4","b.test":"fd00::5"},"offset":"198.18.0.4","cycle":false})");
  EXPECT_EQ(fakeip::parse_snapshot(text).value(), s);
  // Unknown fields are ignored and the offset may be absent, but `cycle` is required, as the first
  // case below shows.
  EXPECT_TRUE(fakeip::parse_snapshot(R"( {"cycle": true, "x": 1, "entries": {}} )").has_value());
  // An array is read by position: entries, offset, cycle.
  EXPECT_TRUE(fakeip::parse_snapshot(R"([{}, null, false])").has_value());
  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& b : std::vector<Bad>{{R"({"entries":{}})", "missing field `cycle`"},
                                      {R"({"entries":{},"cycle":true,"cycle":false})", "duplicate field `cycle`"},
                                      {R"({"entries":{"a":"nope"},"cycle":true})", "invalid IP address syntax"},
                                      {R"("x")", "expected struct PersistedSnapshot"},
                                      {R"({"entries":{},"cycle":true} x)", ""}}) {
    auto r = fakeip::parse_snapshot(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    // The last case has an empty expected text, which find() matches in any message, so that case
    // checks just the refusal of trailing characters.
    EXPECT_NE(r.error().find(b.error), std::string::npos) << r.error();
  }
  EXPECT_EQ(fakeip::snapshot_temp_path("/x/fakeip-v4.json"), "/x/fakeip-v4.json.tmp");
}

TEST(FakeIpFileStore, PersistsPrivatelyAndRestoresAcrossReopen) {
  // Declared before the stores so that it is destroyed after them: a store writes its file when
  // dropped, and the directory must still be there.
  TempDir dir;
  // Neither "state" nor "sub" exists yet; the store has to create both.
  const std::string path = dir.path() + "/state/sub/fakeip-v4.json";
  asio::io_context io;
  // Keeps run() from returning while the loop has nothing to do between two opens.
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const auto open = [&] {
    // Blocks on work done by the loop thread, so it must be called from another one. value()
    // throws if the open fails.
    return asio::co_spawn(io, FileStore::open_async(path), asio::use_future).get().value();
  };
  {
    // The pool holds a reference to the store too. At the end of the block the pool goes first and
    // then this last reference, and that drop writes the snapshot which the next block opens.
    auto store = open();
    auto pool = pool_over("198.18.0.1/16", store);
    for (int i = 0; i < 10; ++i) pool->lookup("h" + std::to_string(i) + ".test");
    // The writer batches changes for about a second; wait for the batch.
    std::optional<PersistedSnapshot> written;
    // Tries for up to 10 seconds (200 times 50 ms). A missing file or a batch with fewer than ten
    // names just means another round.
    for (int i = 0; i < 200 && !(written && written->entries.size() == 10u); ++i) {
      std::this_thread::sleep_for(50ms);
      auto parsed = fakeip::parse_snapshot(read_file(path));
      if (parsed) written = std::move(parsed).value();
    }
    ASSERT_TRUE(written.has_value()) << "no snapshot was written";
    const PersistedSnapshot& on_disk = *written;
    EXPECT_EQ(on_disk.entries.size(), 10u);
    // The offset is the address handed out last: ten names from .4 end at .13.
    EXPECT_EQ(on_disk.offset, std::optional<IpAddr>(ip("198.18.0.13")));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The snapshot is readable and writable by its owner alone, and the created directory is
    // closed to others as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.path() + "/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    pool->lookup("late.test");  // written by the drop, not by the writer
  }
  {
    auto store = open();
    auto pool = pool_over("198.18.0.1/16", store);
    EXPECT_EQ(pool->lookup("h0.test"), ip("198.18.0.4"));
    EXPECT_EQ(pool->lookup("late.test"), ip("198.18.0.14"));
    // A new name carries on after the restored cursor instead of starting at .4, where it would
    // take the address of h0.test.
    EXPECT_EQ(pool->lookup("new.test"), ip("198.18.0.15"));
  }
  {
    // Another range: the old mappings and the cursor are dropped.
    test::LogCapture logs;
    auto store = open();
    auto pool = pool_over("10.10.0.0/16", store);
    // The block above left the cursor at .15 by looking up new.test, hence the address in this
    // message.
    EXPECT_EQ(logs.with_message("fakeip: persisted offset 198.18.0.15 outside range; resetting").size(), 1u);
    EXPECT_EQ(pool->store()->get_by_host("h0.test"), std::nullopt);
    EXPECT_EQ(pool->lookup("h0.test"), ip("10.10.0.4"));
  }
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // store opens it. No store is alive here that could write over it.
    std::ofstream(path) << "{not json";
    test::LogCapture logs;
    // An unreadable snapshot is not an error: the open succeeds and the store starts without a
    // cursor.
    auto store = open();
    EXPECT_EQ(store->get_state(), std::nullopt);
  }
  work.reset();
  io.stop();
  loop.join();
}

// A store dropped after its writer took the latest changes but before the
// blocking pool wrote them still leaves them on disk: the pool's threads are
// held here, so the writer's job waits in its queue while the store goes.
TEST(FakeIpFileStore, ADropWritesWhatTheWriterTookButHasNotWritten) {
  TempDir dir;
  const std::string path = dir.path() + "/fakeip-v4.json";
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto store = asio::co_spawn(io, FileStore::open_async(path), asio::use_future).get().value();
  auto pool = pool_over("198.18.0.1/16", store);

  // Shared by the test and the jobs on the pool's threads; each job keeps its own reference.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<unsigned> held{0};
  };
  auto gate = std::make_shared<Gate>();
  // One job for each thread: a single free thread could run the writer's job and hide what the
  // drop does.
  const unsigned threads = blocking_pool_threads();
  for (unsigned i = 0; i < threads; ++i) {
    post_blocking([gate] {
      gate->held.fetch_add(1);
      std::unique_lock lock(gate->mu);
      // The predicate also lets a job that starts after the release pass straight through, since
      // the notification is already gone by then.
      gate->cv.wait(lock, [&] { return gate->open; });
    });
  }
  const auto release = [&] {
    {
      // The flag changes under the mutex, so a job between its check and its wait cannot miss the
      // wake-up.
      std::lock_guard lock(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
  };
  // The outcome is kept and asserted at the end. An ASSERT here would return early, with the
  // pool's threads still held and the loop thread not joined.
  const bool held = test_support::wait_until([&] { return gate->held.load() == threads; }, 60s);
  bool queued = false;
  std::string on_disk;
  if (held) {
    // Counted only now: a job that ran before (the store's opening) leaves
    // the count just after its waiter was told, but with every thread of
    // the pool held here none is between the two any more, and nothing
    // leaves the count until the gate opens.
    const std::size_t before = blocking_jobs_in_flight();
    pool->lookup("taken.test");
    // The writer's job joins the queue once its batch delay has passed.
    queued = test_support::wait_until([&] { return blocking_jobs_in_flight() > before; }, 60s);
    // The pool goes first because it holds the store as well; with that reference alive,
    // store.reset() would not destroy the store.
    pool.reset();
    store.reset();
    // Read while the gate is still shut, so what is on disk was written by the drop and not by the
    // queued job.
    on_disk = read_file(path);
  }
  release();
  work.reset();
  io.stop();
  loop.join();
  // The writer's job can run once the gate is open. It has to finish before the temporary
  // directory is removed at the end of the test.
  wait_for_blocking_jobs();

  ASSERT_TRUE(held) << "the pool's threads were never all held";
  ASSERT_TRUE(queued) << "the writer never queued its write";
  const auto parsed = fakeip::parse_snapshot(on_disk);
  ASSERT_TRUE(parsed.has_value()) << "nothing on disk after the drop";
  EXPECT_EQ(parsed->entries.count("taken.test"), 1u);
}

// ---- handle_query without a network ---------------------------------------------------------------------

TEST(DnsServerHandle, MalformedMessagesFail) {
  // There are no upstream clients, so each message has to be refused before anything is resolved.
  auto r = Resolver::from_clients({}, DnsCache(64, false));
  struct Case {
    Bytes bytes;
    const char* error;
  };
  Bytes twelve(12, 0);
  Bytes twelve_q = twelve;
  // Byte 5 is the low byte of the question count: the header promises one question, but no bytes
  // follow it.
  twelve_q[5] = 1;
  Bytes response = query_for("a.test", 1);
  // Sets the QR bit, turning 0x01 into 0x81. The message is otherwise a complete query, so this
  // bit alone causes the refusal.
  response[2] |= 0x80;
  for (const Case& c : std::vector<Case>{{Bytes(11, 0), "DNS packet too short"},
                                         {twelve, "No questions in DNS query"},
                                         {twelve_q, "DNS question truncated"},
                                         {response, "DNS message is a response"}}) {
    auto got = run(DnsServer::handle_query(r, c.bytes));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace quarn::dns
