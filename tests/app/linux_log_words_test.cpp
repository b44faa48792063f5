// The log and error texts of the Linux build name Linux and what it calls
// (readv, the TUN device, rtnetlink routes), never the macOS interfaces the
// design was first written against. One table lists every such text as it
// was and as the build writes it now. Each row is looked for in the built
// program's read-only data (the new text there, the old one gone); the
// rows whose paths are cheap to drive here are also driven and the emitted
// text compared, and the other paths' exact texts are pinned by their own
// suites (tun_io, tun_tasks, route_lab, desktop_tun_controller). A sweep of
// the program then finds no text naming macOS, Darwin's TUN or its calls.

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_tun/settings.h"
#include "common/channel.h"
#include "platform/route_table.h"
#include "platform/routes/physical_network.h"
#include "platform/tun/jumbo_guard.h"
#include "platform/tun/tun_batch.h"
#include "platform/tun/tun_device.h"
#include "platform/tun/tun_lanes.h"
#include "platform/tun/tun_tasks.h"
#include "tests/app/log_capture.h"
#include "tests/platform/netns.h"
#include "tests/platform/tun_packets.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"
#include "tests/support/wait.h"
#include "tunnel/relay.h"

#ifndef QUARNCORE_PATH
#error "QUARNCORE_PATH must name the built program"
#endif

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace packets = platform::test;
using packets::Bytes;

struct Row {
  std::string_view old_text;  // as the code wrote it; {} stands for a value
  std::string_view new_text;  // as the Linux build writes it
  // What a path driven below writes for this row (a message, an error, a
  // target, or a field as key=value); empty where no path is driven here.
  std::string_view emitted = {};
  // False for rows whose words alone are too common to look for in the
  // program (a field value).
  bool in_image = true;
};

constexpr Row kRows[] = {
    // The TUN device's reads (platform/tun/tun_batch.cpp).
    {"Darwin TUN MTU must be at least {}", "Linux TUN MTU must be at least {}", "Linux TUN MTU must be at least 576"},
    {"Darwin TUN pending packet queue is too large", "Linux TUN pending packet queue is too large"},
    {"recvmsg_x truncated a Darwin TUN packet", "readv truncated a Linux TUN packet"},
    {"recvmsg_x returned a packet shorter than the UTUN header",
     "readv returned a packet shorter than the TUN packet information header"},
    {"recvmsg_x returned an empty Darwin TUN packet", "readv returned an empty Linux TUN packet"},
    {"recvmsg_x returned a Darwin TUN packet larger than its buffer",
     "readv returned a Linux TUN packet larger than its buffer"},
    {"Darwin TUN returned unsupported IP version {}", "Linux TUN returned unsupported IP version {}",
     "error=Linux TUN returned unsupported IP version 5"},
    {"Darwin TUN address family {} does not match IP version {}",
     "Linux TUN address family {} does not match IP version {}"},
    // The reader and writer tasks (platform/tun/tun_tasks.cpp).
    {"quarn::desktop_tun::darwin_batch", "quarn::desktop_tun::linux_batch", "quarn::desktop_tun::linux_batch"},
    {"macOS TUN recvmsg_x batching enabled", "Linux TUN readv batching enabled", "Linux TUN readv batching enabled"},
    {"macOS TUN recvmsg_x dropped a bad packet", "Linux TUN readv dropped a bad packet",
     "Linux TUN readv dropped a bad packet"},
    {"macOS TUN recvmsg_x batch read failed", "Linux TUN readv batch read failed"},
    {"macOS TUN direct hairpin write failed", "Linux TUN direct hairpin write failed"},
    {"macOS TUN hairpin short write", "Linux TUN hairpin short write"},
    {"macOS TUN hairpin write failed", "Linux TUN hairpin write failed"},
    {"macOS TUN direct hairpin write awaited UTUN backpressure",
     "Linux TUN direct hairpin write awaited TUN backpressure"},
    {"macOS TUN write failed", "Linux TUN write failed"},
    {"macOS TUN partial write", "Linux TUN partial write"},
    {"dup the utun for the egress writer: ", "dup the TUN device for the egress writer: "},
    {"register the egress writer's utun dup", "register the egress writer's TUN device dup"},
    // The engine-thread lanes (platform/tun/tun_lanes.cpp).
    {"quarn::desktop_tun::darwin_engine_thread", "quarn::desktop_tun::linux_engine_thread",
     "quarn::desktop_tun::linux_engine_thread"},
    {"macOS TUN engine thread: dropped a bad packet", "Linux TUN engine thread: dropped a bad packet",
     "Linux TUN engine thread: dropped a bad packet"},
    {"macOS TUN engine thread: primary packet loop ingress channel closed",
     "Linux TUN engine thread: primary packet loop ingress channel closed"},
    {"macOS TUN engine thread: primary loop ingress channel full; dropping non-TCP frames",
     "Linux TUN engine thread: primary loop ingress channel full; dropping non-TCP frames",
     "Linux TUN engine thread: primary loop ingress channel full; dropping non-TCP frames"},
    // The long-frame guard (platform/tun/jumbo_guard.cpp).
    {"quarn::desktop_tun::darwin_mbuf", "quarn::desktop_tun::linux_jumbo", "quarn::desktop_tun::linux_jumbo"},
    {"macOS jumbo mbuf guard armed for utun writes", "Linux jumbo buffer guard armed for TUN writes"},
    {"macOS jumbo mbuf guard unavailable (kern.ipc.mb_stat); long utun writes may block on an exhausted pool",
     "Linux jumbo buffer guard unavailable (no jumbo buffer statistics); long TUN writes are not held back",
     "Linux jumbo buffer guard unavailable (no jumbo buffer statistics); long TUN writes are not held back"},
    {"macOS jumbo mbuf pool nearly exhausted; dropping long utun frames until sockets drain",
     "Linux jumbo buffer pool nearly exhausted; dropping long TUN frames until sockets drain"},
    {"macOS jumbo mbuf pool recovered; long utun frames resume",
     "Linux jumbo buffer pool recovered; long TUN frames resume"},
    // Routes (platform/route_table.cpp, platform/routes/).
    {"read macOS default route", "read Linux default route", "read Linux default route: no default route"},
    {"invalid macOS route network '{}'", "invalid Linux route network '{}'"},
    {"list macOS routes for ownership check", "list Linux routes for ownership check"},
    {"could not inspect an existing macOS route; preserving it and continuing without ownership",
     "could not inspect an existing Linux route; preserving it and continuing without ownership"},
    {"desired macOS route already exists; leaving it unowned",
     "desired Linux route already exists; leaving it unowned"},
    {"macOS route key is occupied by a different route; preserving it and continuing without ownership",
     "Linux route key is occupied by a different route; preserving it and continuing without ownership"},
    {"macOS reported EEXIST but no exact route-table entry was found; continuing without ownership",
     "Linux reported EEXIST but no exact route-table entry was found; continuing without ownership"},
    {"refusing to delete an unowned macOS route for {}: live={}",
     "refusing to delete an unowned Linux route for {}: live={}"},
    {"{}; macOS route rollback also failed: {}", "{}; Linux route rollback also failed: {}"},
    {"an owned macOS exclusion route was replaced by a different route; leaving the route to it",
     "an owned Linux exclusion route was replaced by a different route; leaving the route to it"},
    {"list macOS routes for IPv6 default gateway lookup", "list Linux routes for IPv6 default gateway lookup"},
    {"dropping TUN route claim inside the unroutable zero /8: a zero-keyed route breaks the macOS scoped-route "
     "fallback for physically-bound sockets",
     "dropping TUN route claim inside the unroutable zero /8: a zero-keyed route breaks the Linux default-route "
     "fallback for physically-bound sockets",
     "dropping TUN route claim inside the unroutable zero /8: a zero-keyed route breaks the Linux default-route "
     "fallback for physically-bound sockets"},
    // The desktop TUN host's switches and start (app/desktop_tun/).
    {"configured macOS TUN egress", "configured Linux TUN egress", "configured Linux TUN egress"},
    {"configured macOS lwIP ingress lock chunk", "configured Linux lwIP ingress lock chunk",
     "configured Linux lwIP ingress lock chunk"},
    {"engine-thread mode on macOS: shard 0 reads the utun; extra shards would be injector-fed engines",
     "engine-thread mode on Linux: shard 0 reads the TUN device; extra shards would be injector-fed engines",
     "engine-thread mode on Linux: shard 0 reads the TUN device; extra shards would be injector-fed engines"},
    // On the tun.gso and the Windows-only warnings.
    {"platform=macos", "platform=linux", "platform=linux", false},
    {"build macOS engine lane {} writer", "build Linux engine lane {} writer"},
    {"macOS engine lanes: injector-fed engine threads behind the primary reader",
     "Linux engine lanes: injector-fed engine threads behind the primary reader"},
    {"build macOS TUN engine thread reader/writer", "build Linux TUN engine thread reader/writer"},
    {"quarn-netstack engine thread active on macOS", "quarn-netstack engine thread active on Linux"},
    {"start macOS TUN batch reader", "start Linux TUN batch reader"},
    // The relays (tunnel/relay.cpp, app/system_stack/listener.cpp).
    {"configured macOS TUN relay fairness", "configured Linux TUN relay fairness",
     "configured Linux TUN relay fairness"},
    {"configured macOS system-stack TCP relay poll order", "configured Linux system-stack TCP relay poll order",
     "configured Linux system-stack TCP relay poll order"},
    {"macOS system relay order must be initialized at desktop TUN startup",
     "Linux system relay order must be initialized at desktop TUN startup"},
};

// Words no text of the Linux build contains. ("utun" alone stays: the
// devices are named utunN here too.)
constexpr std::string_view kForeignWords[] = {
    "macOS",        "Darwin TUN",  "recvmsg_x",     "sendmsg_x",   "UTUN",
    "kern.ipc",     "the utun",    "utun writes",   "utun frames", "utun dup",
    "darwin_batch", "darwin_mbuf", "darwin_engine", "pfctl",       "route socket",
};

// The fixed pieces of a text: the parts between its {} holes.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find("{}");
    const std::string_view piece = text.substr(0, at);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 2);
  }
}

// Whether `emitted` holds the fixed pieces of `text` in order (a field's
// key, a context's cause and the values around them aside).
bool fits(std::string_view text, std::string_view emitted) {
  std::size_t at = 0;
  for (std::string_view piece : pieces(text)) {
    const std::size_t found = emitted.find(piece, at);
    if (found == std::string_view::npos) return false;
    at = found + piece.size();
  }
  return true;
}

// The longest fixed piece of the old text that the new one does not hold:
// what shows that the old text is gone.
std::string_view distinct_piece(const Row& r) {
  std::string_view best;
  for (std::string_view piece : pieces(r.old_text)) {
    if (piece.size() > best.size() && r.new_text.find(piece) == std::string_view::npos) best = piece;
  }
  return best;
}

// ---- The driven paths ----------------------------------------------------------------

void collect(const testing_support::CaptureSink& sink, std::vector<std::string>& out) {
  for (const auto& e : sink.events()) {
    out.push_back(e.message);
    out.push_back(e.target);
    for (const auto& [key, value] : e.fields) out.push_back(key + "=" + value);
  }
}

// The desktop TUN switches of a start with the Windows and gso keys set, in
// engine-thread mode.
void drive_settings(std::vector<std::string>& out) {
  testing_support::CaptureSink sink;
  config::RawTun tun;
  tun.enable = true;
  tun.windows_wintun_ring_mib = 4;
  tun.gso = config::RawTunGso{true};
  desktop_tun::SettingsSources sources;
  sources.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  sources.processors = [] { return 4u; };
  sources.touch_process_values = false;
  auto settings = desktop_tun::resolve_tun_settings(tun, sources);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->engine_thread);
  collect(sink, out);
}

// The reader task over a datagram pair: its start, then enough packets of
// IP version 5 to bring the process's count of bad packets to a power of
// two, where the drop is logged.
void drive_reader(std::vector<std::string>& out) {
  testing_support::CaptureSink sink;
  boost::asio::io_context io;
  auto pair = packets::datagram_pair();
  ASSERT_TRUE(pair.device);
  auto device = std::make_shared<platform::DesktopTunDevice>(std::move(pair.device), "utun-test", 0, 1500);
  auto [tx, rx] = make_channel<tun::FrameBatch>(4);
  platform::ReaderOptions options;
  options.configure_pending_packets = false;
  CancelToken cancel;
  auto ended = platform::spawn_reader(io.get_executor(), device, cancel, std::move(tx), std::move(options));
  ASSERT_TRUE(ended) << ended.error().to_string();
  Bytes v5 = packets::ipv4_packet(packets::udp_datagram(1, 2, 4));
  v5[0] = static_cast<std::uint8_t>((5 << 4) | (v5[0] & 0x0f));
  const std::uint64_t before = platform::reader_bad_packets();
  const std::uint64_t logged_at = std::bit_ceil(before + 1);
  for (std::uint64_t i = before; i < logged_at; ++i) {
    ASSERT_TRUE(packets::send_datagram(pair.peer.get(), packets::with_header(v5, 0x0800)));
  }
  const bool dropped = test_support::wait_until(
      [&] {
        io.run_for(5ms);
        return platform::reader_bad_packets() >= logged_at;
      },
      20s, 1ms);
  EXPECT_TRUE(dropped) << platform::reader_bad_packets() << " of " << logged_at;
  cancel.cancel();
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        io.run_for(5ms);
        return ended->is_cancelled();
      },
      20s, 1ms));
  collect(sink, out);
}

class CountingSink final : public netstack::FrameSink {
 public:
  void frame(netstack::FrameBytes) override { ++frames; }
  std::size_t frames = 0;
};

// The primary lane's reader: a bad packet, then more UDP than its channel
// of one batch holds.
void drive_lane(std::vector<std::string>& out) {
  testing_support::CaptureSink sink;
  auto pair = packets::datagram_pair();
  ASSERT_TRUE(pair.device);
  auto [tx, rx] = make_channel<tun::FrameBatch>(1);
  platform::DarwinLaneReader::Options options;
  options.ipv6_enabled = [] { return false; };
  options.primary = std::move(tx);
  auto batch = platform::DarwinTunBatch::create(1500);
  ASSERT_TRUE(batch);
  platform::DarwinLaneReader reader(std::move(pair.device), std::move(*batch), std::move(options));
  CountingSink frames;
  ASSERT_TRUE(packets::send_datagram(pair.peer.get(), Bytes{0, 0, 8, 0}));
  EXPECT_TRUE(reader.read_burst(64, frames));
  const Bytes udp = packets::with_header(packets::ipv4_packet(packets::udp_datagram(1, 2, 4)), 0x0800);
  for (int burst = 0; burst < 2; ++burst) {
    ASSERT_TRUE(packets::send_datagram(pair.peer.get(), udp));
    EXPECT_TRUE(reader.read_burst(64, frames));
  }
  EXPECT_EQ(reader.dropped_total(), 1u);
  collect(sink, out);
}

void drive_pure(std::vector<std::string>& out) {
  testing_support::CaptureSink sink;
  auto small = platform::DarwinTunBatch::create(575);
  ASSERT_FALSE(small);
  out.push_back(small.error().to_string());
  // The platform's own long-frame guard: no statistics to sample on Linux.
  EXPECT_FALSE(platform::JumboGuard::create(
      std::nullopt, [](std::uint32_t) { return std::optional<std::uint32_t>(); }, [] { return std::uint64_t{1}; }));
  EXPECT_TRUE(platform::expand_claim("0.0.0.0/8").empty());
  EXPECT_TRUE(tunnel::initialize_darwin_relay_fairness());
  EXPECT_TRUE(tunnel::initialize_darwin_system_relay_order());
  collect(sink, out);
}

// The default route of a namespace that has none, read in a child.
void drive_default_route(std::vector<std::string>& out) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const int to_parent = write_end.get();
  QUARN_IN_NETNS([to_parent] {
    auto route = platform::route_get();
    ASSERT_FALSE(route) << "a fresh namespace has a default route";
    const std::string text = route.error().to_string();
    ASSERT_EQ(::write(to_parent, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  });
  write_end.reset();
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  out.push_back(text);
}

// ---- The table -----------------------------------------------------------------------

TEST(LinuxLogWords, TheTableIsWhole) {
  for (const Row& r : kRows) {
    EXPECT_FALSE(distinct_piece(r).empty()) << r.old_text;
    EXPECT_TRUE(r.emitted.empty() || fits(r.new_text, r.emitted)) << r.new_text << " does not read " << r.emitted;
    for (std::string_view word : kForeignWords) {
      EXPECT_EQ(r.new_text.find(word), std::string_view::npos) << r.new_text;
    }
  }
}

TEST(LinuxLogWords, DrivenPathsWriteTheLinuxTexts) {
  std::vector<std::string> emitted;
  drive_settings(emitted);
  drive_reader(emitted);
  drive_lane(emitted);
  drive_pure(emitted);
  drive_default_route(emitted);
  if (testing::Test::IsSkipped()) return;  // no namespace without root
  for (const Row& r : kRows) {
    if (r.emitted.empty()) continue;
    EXPECT_NE(std::find(emitted.begin(), emitted.end(), r.emitted), emitted.end()) << "not written: " << r.emitted;
  }
  for (const std::string& text : emitted) {
    for (std::string_view word : kForeignWords) {
      EXPECT_EQ(text.find(word), std::string::npos) << text;
    }
    EXPECT_NE(text, "platform=macos");
  }
}

// The read-only data of the built program, where its texts are.
std::string program_texts() {
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("linux-log-words-" + std::to_string(::getpid()) + ".rodata");
  const auto r = test_support::run_command("/usr/bin/objcopy -O binary --only-section=.rodata " +
                                               test_support::shell_quote(QUARNCORE_PATH) + " " +
                                               test_support::shell_quote(out.string()),
                                           true);
  std::error_code ec;
  std::string bytes(std::filesystem::file_size(out, ec), '\0');
  std::ifstream(out, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::filesystem::remove(out, ec);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_GT(bytes.size(), 1u << 20) << "no read-only data in " << QUARNCORE_PATH;
  return bytes;
}

// Where `piece` lies in `texts` (memmem: tens of megabytes, searched often).
std::size_t find_in(const std::string& texts, std::string_view piece) {
  const void* at = ::memmem(texts.data(), texts.size(), piece.data(), piece.size());
  return at == nullptr ? std::string::npos : static_cast<std::size_t>(static_cast<const char*>(at) - texts.data());
}

TEST(LinuxLogWords, TheProgramCarriesOnlyTheLinuxTexts) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/objcopy");
  const std::string texts = program_texts();
  for (const Row& r : kRows) {
    if (!r.in_image) continue;
    for (std::string_view piece : pieces(r.new_text)) {
      EXPECT_NE(find_in(texts, piece), std::string::npos) << "the program lacks: " << piece;
    }
    const std::string_view old_piece = distinct_piece(r);
    EXPECT_EQ(find_in(texts, old_piece), std::string::npos) << "the program still writes: " << old_piece;
  }
  for (std::string_view word : kForeignWords) {
    const std::size_t at = find_in(texts, word);
    if (at == std::string::npos) continue;
    const std::size_t begin = texts.rfind('\0', at);
    const std::size_t end = texts.find('\0', at);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    ADD_FAILURE() << "a text of the program names " << word << ": "
                  << texts.substr(from, std::min(end - from, std::size_t{200}));
  }
}

}  // namespace
}  // namespace quarn
