#include "proxy/selector_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/blocking.h"
#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"

namespace quarn {
namespace {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  Result<SelectorStore::Map, std::string> object() {
    SelectorStore::Map out;
    ws();
    if (!eat('{')) return err("expected `{`");
    ws();
    if (eat('}')) return finish(std::move(out));
    for (;;) {
      ws();
      auto key = string();
      if (!key) return Unexpected<std::string>{key.error()};
      ws();
      if (!eat(':')) return err("expected `:`");
      ws();
      if (i_ < s_.size() && s_[i_] != '"') return err("invalid type: expected a string value");
      auto value = string();
      if (!value) return Unexpected<std::string>{value.error()};
      out.insert_or_assign(std::move(*key), std::move(*value));
      ws();
      if (eat(',')) continue;
      if (eat('}')) return finish(std::move(out));
      return err("expected `,` or `}`");
    }
  }

 private:
  Result<SelectorStore::Map, std::string> finish(SelectorStore::Map out) {
    ws();
    if (i_ != s_.size()) return err("trailing characters");
    return out;
  }
  Unexpected<std::string> err(std::string_view what) const {
    std::size_t line = 1, col = 1;
    for (std::size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    if (i_ >= s_.size()) return {fmt::format("{} (end of input) at line {} column {}", what, line, col)};
    return {fmt::format("{} at line {} column {}", what, line, col)};
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<std::uint32_t> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  Result<std::string, std::string> string() {
    if (!eat('"')) return err("expected a string key");
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return err("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return out;
      if (c < 0x20) return err("control character in string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= s_.size()) return err("EOF while parsing a string");
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return err("invalid escape");
          std::uint32_t cp = *hi;
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (!eat('\\') || !eat('u')) return err("lone leading surrogate in hex escape");
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return err("invalid unicode code point");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return err("invalid unicode code point");
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return err("invalid escape");
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::filesystem::path temp_pattern(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  p.replace_extension("json.tmp");
  return p;
}

void warn_persist(const std::filesystem::path& path, const std::string& error) {
  log::emit(log::Level::Warn, kSelectorStoreLogTarget, "selector store: persist failed",
            {log::field("path", path.string()), log::field("error", error)});
}

}  // namespace

std::string serialize_selector_map(const SelectorStore::Map& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    append_json_string(out, k);
    out += ": ";
    append_json_string(out, v);
  }
  out += "\n}";
  return out;
}

Result<SelectorStore::Map, std::string> parse_selector_map(std::string_view text) {
  if (auto bad = check_utf8(text)) {
    return Unexpected<std::string>{bad->to_string()};
  }
  return JsonReader(text).object();
}

namespace {

// The live stores, so that opening a file first flushes the writes another
// store of the same file still has pending.
std::mutex g_open_lock;
std::vector<std::weak_ptr<SelectorStore>> g_open_stores;

void flush_stores_of(const std::filesystem::path& path) {
  std::vector<std::shared_ptr<SelectorStore>> same;
  {
    std::lock_guard lock(g_open_lock);
    std::erase_if(g_open_stores, [](const std::weak_ptr<SelectorStore>& w) { return w.expired(); });
    for (const auto& w : g_open_stores) {
      if (auto s = w.lock(); s && s->path() == path) same.push_back(std::move(s));
    }
  }
  for (const auto& s : same) s->flush();
}

}  // namespace

std::shared_ptr<SelectorStore> SelectorStore::open(std::filesystem::path path) {
  flush_stores_of(path);
  std::shared_ptr<SelectorStore> store(new SelectorStore(std::move(path)));
  {
    std::lock_guard lock(g_open_lock);
    g_open_stores.push_back(store);
  }
  std::ifstream in(store->path_, std::ios::binary);
  if (!in) {
    const int e = errno;
    std::error_code ec;
    if (e == ENOENT || !std::filesystem::exists(store->path_, ec)) return store;
    log::emit(log::Level::Warn, kSelectorStoreLogTarget, "selector store: read failed, starting empty",
              {log::field("path", store->path_.string()), log::field("error", std::string(std::strerror(e)))});
    return store;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    log::emit(log::Level::Warn, kSelectorStoreLogTarget, "selector store: read failed, starting empty",
              {log::field("path", store->path_.string()), log::field("error", std::string("read error"))});
    return store;
  }
  auto parsed = parse_selector_map(buf.str());
  if (!parsed) {
    log::emit(log::Level::Warn, kSelectorStoreLogTarget, "selector store: malformed JSON, starting empty",
              {log::field("path", store->path_.string()), log::field("error", parsed.error())});
    return store;
  }
  store->entries_ = std::move(*parsed);
  return store;
}

std::optional<std::string> SelectorStore::get(std::string_view group) const {
  std::lock_guard lock(lock_);
  auto it = entries_.find(std::string(group));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

SelectorStore::Map SelectorStore::entries() const {
  std::lock_guard lock(lock_);
  return entries_;
}

bool SelectorStore::record(std::string_view group, std::string_view member) {
  std::lock_guard lock(lock_);
  auto it = entries_.find(std::string(group));
  if (it != entries_.end() && it->second == member) return false;
  entries_.insert_or_assign(std::string(group), std::string(member));
  ++sequence_;
  return true;
}

void SelectorStore::set(std::string_view group, std::string_view member) {
  Map snapshot;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(lock_);
    auto it = entries_.find(std::string(group));
    if (it != entries_.end() && it->second == member) return;
    entries_.insert_or_assign(std::string(group), std::string(member));
    snapshot = entries_;
    sequence = ++sequence_;
  }
  persist(snapshot, sequence);
}

void SelectorStore::set_async(std::string_view group, std::string_view member) {
  if (!record(group, member)) return;
  {
    std::lock_guard lock(lock_);
    // A queued or running writer picks the new map up before it stops.
    if (writing_) return;
    writing_ = true;
  }
  post_blocking([self = shared_from_this()] { self->write_pending(); });
}

void SelectorStore::write_pending() {
  for (;;) {
    Map snapshot;
    std::uint64_t sequence = 0;
    {
      std::lock_guard lock(lock_);
      if (queued_ >= sequence_) {
        writing_ = false;
        idle_.notify_all();
        return;
      }
      snapshot = entries_;
      sequence = sequence_;
      queued_ = sequence;
    }
    persist(snapshot, sequence);
  }
}

void SelectorStore::flush() {
  std::unique_lock lock(lock_);
  idle_.wait(lock, [&] { return !writing_; });
}

void SelectorStore::persist(const Map& snapshot, std::uint64_t sequence) {
  std::lock_guard wlock(write_lock_);
  // A newer snapshot reached the file first: this one must not replace it.
  if (sequence <= written_) return;
  const std::filesystem::path dir = path_.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      warn_persist(path_, ec.message());
      return;
    }
  }
  const std::string bytes = serialize_selector_map(snapshot);
  std::string tmpl = temp_pattern(path_).string() + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    warn_persist(path_, std::strerror(errno));
    return;
  }
  const std::string tmp(name.data());
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    warn_persist(path_, std::strerror(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    warn_persist(path_, std::strerror(e));
    return;
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    warn_persist(path_, std::strerror(e));
    return;
  }
  written_ = sequence;
}

}  // namespace quarn
