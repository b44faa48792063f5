#include "proxy/sudoku/codec.h"

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "common/random.h"

namespace quarn::sudoku {
namespace {

constexpr std::size_t kWriteChunk = 61440;
constexpr std::size_t kReadChunk = 65536;

// The 24 orders of (0, 1, 2, 3), lexicographic.
struct Orders {
  std::array<std::array<std::uint8_t, 4>, 24> at{};
  Orders() {
    std::array<std::uint8_t, 4> p{0, 1, 2, 3};
    std::size_t i = 0;
    do at[i++] = p;
    while (std::next_permutation(p.begin(), p.end()));
  }
};
const Orders kOrders;

void put_be(std::uint8_t* p, std::uint64_t v, int bytes) noexcept {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_be(const std::uint8_t* p, int bytes) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

IoError invalid_data(const QuarnError& e) { return IoError(IoErrorKind::InvalidData, e.to_string()); }

}  // namespace

// One direction's AEAD context; the record key is set up again only when
// the epoch or the base key changes.
struct SudokuCodec::Cipher {
  explicit Cipher(AeadMethod m, bool encrypt) : method(m), enc(encrypt), ctx(EVP_CIPHER_CTX_new()) {}
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  bool prepare(const Key32& b, std::uint32_t e, const std::uint8_t* nonce) {
    if (!ready || e != epoch || b != base) {
      Key32 key = epoch_key(b, e, method);
      const EVP_CIPHER* c = method == AeadMethod::Aes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
      ready = EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, enc ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, enc ? 1 : 0) == 1;
      OPENSSL_cleanse(key.data(), key.size());
      base = b;
      epoch = e;
      return ready;
    }
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, enc ? 1 : 0) == 1;
  }

  // `nonce` is also the associated data; `out` takes the ciphertext and the tag.
  bool seal(const Key32& b, std::uint32_t e, const std::uint8_t* nonce, ConstByteSpan in, std::uint8_t* out) {
    int len = 0;
    if (!prepare(b, e, nonce) || EVP_EncryptUpdate(ctx, nullptr, &len, nonce, 12) != 1) return false;
    if (!in.empty() && EVP_EncryptUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) != 1) return false;
    return EVP_EncryptFinal_ex(ctx, out + in.size(), &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + in.size()) == 1;
  }

  // `in` holds the ciphertext and the tag; `out` takes in.size() - 16 bytes.
  bool open(const Key32& b, std::uint32_t e, const std::uint8_t* nonce, ConstByteSpan in, std::uint8_t* out) {
    const std::size_t n = in.size() - 16;
    int len = 0;
    if (!prepare(b, e, nonce) || EVP_DecryptUpdate(ctx, nullptr, &len, nonce, 12) != 1) return false;
    if (n != 0 && EVP_DecryptUpdate(ctx, out, &len, in.data(), static_cast<int>(n)) != 1) return false;
    std::array<std::uint8_t, 16> tag{};
    std::memcpy(tag.data(), in.data() + n, 16);
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
  }

  void reset() noexcept { ready = false; }

  AeadMethod method;
  bool enc;
  EVP_CIPHER_CTX* ctx;
  Key32 base{};
  std::uint32_t epoch = 0;
  bool ready = false;
};

SudokuCodec::SudokuCodec(AeadMethod method, std::shared_ptr<const TablePair> tables, std::uint8_t padding_min,
                         std::uint8_t padding_max, bool pure_downlink, const Key32& send_base,
                         const Key32& recv_base)
    : packed_downlink_(!pure_downlink),
      tables_(std::move(tables)),
      send_base_(send_base),
      recv_base_(recv_base),
      method_(method),
      seal_(std::make_unique<Cipher>(method, true)),
      open_(std::make_unique<Cipher>(method, false)) {
  pad_state_ = std::uint64_t{random_u32()} | std::uint64_t{random_u32()} << 32;
  if (pad_state_ == 0) pad_state_ = 0x9E3779B97F4A7C15ull;
  const std::uint64_t min_t = (std::uint64_t{padding_min} << 32) / 100;
  const std::uint64_t max_t = (std::uint64_t{padding_max} << 32) / 100;
  if (max_t > min_t) {
    pad_state_ ^= pad_state_ >> 12;
    pad_state_ ^= pad_state_ << 25;
    pad_state_ ^= pad_state_ >> 27;
    const std::uint64_t out = pad_state_ * 0x2545F4914F6CDD1Dull;
    pad_threshold_ = min_t + (((out >> 32) * (max_t - min_t)) >> 32);
    pad_half_ = static_cast<std::uint32_t>(out);
    pad_has_half_ = true;
  } else {
    pad_threshold_ = min_t;
  }
  do send_epoch_ = random_u32();
  while (send_epoch_ == 0 || send_epoch_ == 0xFFFFFFFFu);
  send_counter_ = random_nonzero_u64();
  record_.reserve(kReadChunk);
}

SudokuCodec::~SudokuCodec() = default;
SudokuCodec::SudokuCodec(SudokuCodec&&) noexcept = default;
SudokuCodec& SudokuCodec::operator=(SudokuCodec&&) noexcept = default;

void SudokuCodec::rekey(const Key32& send_base, const Key32& recv_base) {
  send_base_ = send_base;
  recv_base_ = recv_base;
  do send_epoch_ = random_u32();
  while (send_epoch_ == 0 || send_epoch_ == 0xFFFFFFFFu);
  send_counter_ = random_nonzero_u64();
  record_.clear();
  record_start_ = 0;
  sent_bytes_ = 0;
  recv_next_counter_ = 0;
  send_rekeys_ = 0;
  recv_epoch_ = 0;
  recv_epoch_set_ = false;
  seal_->reset();
  open_->reset();
}

std::uint32_t SudokuCodec::draw() noexcept {
  if (pad_has_half_) {
    pad_has_half_ = false;
    return pad_half_;
  }
  pad_state_ ^= pad_state_ >> 12;
  pad_state_ ^= pad_state_ << 25;
  pad_state_ ^= pad_state_ >> 27;
  const std::uint64_t out = pad_state_ * 0x2545F4914F6CDD1Dull;
  pad_half_ = static_cast<std::uint32_t>(out);
  pad_has_half_ = true;
  return static_cast<std::uint32_t>(out >> 32);
}

bool SudokuCodec::pad_now() noexcept {
  if (pad_threshold_ == 0) return false;
  if (pad_threshold_ >= (std::uint64_t{1} << 32)) return true;
  return draw() < pad_threshold_;
}

void SudokuCodec::maybe_pad(std::uint8_t*& out) noexcept {
  if (!pad_now()) return;
  const auto& pool = tables_->up->padding_pool;
  std::size_t i = 0;
  if (pool.size() >= 2) i = static_cast<std::size_t>((std::uint64_t{draw()} * pool.size()) >> 32);
  *out++ = pool[i];
}

QResult<std::size_t> SudokuCodec::encode(ConstByteSpan plain, std::vector<std::uint8_t>& out) {
  if (plain.empty()) return std::size_t{0};
  const std::size_t n = std::min(plain.size(), kMaxRecordPlain);
  ConstByteSpan input = plain.first(n);
  if (method_ != AeadMethod::None) {
    scratch_.resize(n + kRecordOverhead);
    std::uint8_t* r = scratch_.data();
    put_be(r, n + 28, 2);
    put_be(r + 2, send_epoch_, 4);
    put_be(r + 6, send_counter_, 8);
    ++send_counter_;
    if (!seal_->seal(send_base_, send_epoch_, r + 2, input, r + 14)) {
      return unexpected(QuarnError::proxy("sudoku AEAD seal failed"));
    }
    sent_bytes_ += n;
    if (sent_bytes_ >= (std::uint64_t{send_rekeys_} + 1) * kRekeyBytes) {
      ++send_epoch_;
      ++send_rekeys_;
      send_counter_ = random_nonzero_u64();
    }
    input = scratch_;
  }
  const Table& up = *tables_->up;
  const std::size_t start = out.size();
  out.resize(start + 9 * input.size() + 1);
  std::uint8_t* p = out.data() + start;
  for (std::uint8_t b : input) {
    maybe_pad(p);
    const auto& enc = up.encodings[b];
    std::size_t idx = 0;
    if (enc.size() >= 2) idx = static_cast<std::size_t>((std::uint64_t{draw()} * enc.size()) >> 32);
    const std::uint32_t tuple = enc[idx];
    const auto& order = kOrders.at[static_cast<std::size_t>((std::uint64_t{draw()} * 24) >> 32)];
    for (std::uint8_t k : order) {
      maybe_pad(p);
      *p++ = static_cast<std::uint8_t>(tuple >> (8 * k));
    }
  }
  maybe_pad(p);
  out.resize(static_cast<std::size_t>(p - out.data()));
  return n;
}

// Every received byte passes here: the loops read and write through raw
// pointers into room made beforehand, so that a build without inlining
// pays no call per byte for them.
QResult<void> SudokuCodec::decode_hints(ConstByteSpan input) {
  const Table& down = *tables_->down;
  const bool* hint = down.hint_flags.data();
  const std::uint8_t* in = input.data();
  const std::uint8_t* const end = in + input.size();
  const std::size_t before = record_.size();
  auto fail = [&](const char* text) {
    record_.resize(before);
    return unexpected(QuarnError::proxy(text));
  };
  if (packed_downlink_) {
    // Six bits per hint: at most this many whole bytes come out.
    record_.resize(before + (pending_bit_count_ + 6 * input.size()) / 8);
    std::uint8_t* out = record_.data() + before;
    const bool* symbol = down.symbol_flags.data();
    const std::uint8_t* decode = down.decode_map.data();
    while (in != end) {
      if (pending_bit_count_ == 0 && end - in >= 4 && symbol[in[0]] && symbol[in[1]] && symbol[in[2]] &&
          symbol[in[3]]) {
        const unsigned s0 = decode[in[0]], s1 = decode[in[1]], s2 = decode[in[2]], s3 = decode[in[3]];
        *out++ = static_cast<std::uint8_t>(s0 << 2 | s1 >> 4);
        *out++ = static_cast<std::uint8_t>((s1 & 15) << 4 | s2 >> 2);
        *out++ = static_cast<std::uint8_t>((s2 & 3) << 6 | s3);
        in += 4;
        continue;
      }
      const std::uint8_t b = *in++;
      if (!hint[b]) {
        if (b == down.marker) {
          pending_bits_ = 0;
          pending_bit_count_ = 0;
        }
        continue;
      }
      if (!symbol[b]) return fail("sudoku packed downlink decode failed");
      pending_bits_ = pending_bits_ << 6 | decode[b];
      pending_bit_count_ = static_cast<std::uint8_t>(pending_bit_count_ + 6);
      if (pending_bit_count_ >= 8) {
        pending_bit_count_ = static_cast<std::uint8_t>(pending_bit_count_ - 8);
        *out++ = static_cast<std::uint8_t>(pending_bits_ >> pending_bit_count_);
        pending_bits_ &= (std::uint64_t{1} << pending_bit_count_) - 1;
      }
    }
    record_.resize(static_cast<std::size_t>(out - record_.data()));
    return {};
  }
  // Four hints per byte: at most this many bytes come out.
  record_.resize(before + (partial_count_ + input.size()) / 4);
  std::uint8_t* out = record_.data() + before;
  std::uint8_t* partial = partial_hints_.data();
  for (; in != end; ++in) {
    if (!hint[*in]) continue;
    partial[partial_count_++] = *in;
    if (partial_count_ < 4) continue;
    partial_count_ = 0;
    const int b = down.byte_of(partial[0], partial[1], partial[2], partial[3]);
    if (b < 0) return fail("sudoku pure downlink decode failed");
    *out++ = static_cast<std::uint8_t>(b);
  }
  record_.resize(static_cast<std::size_t>(out - record_.data()));
  return {};
}

QResult<bool> SudokuCodec::decode(ConstByteSpan input, std::vector<std::uint8_t>& plain) {
  if (!input.empty()) {
    if (auto r = decode_hints(input); !r) return unexpected(std::move(r).error());
  }
  if (method_ == AeadMethod::None) {
    if (buffered() == 0) return false;
    plain.insert(plain.end(), record_.begin() + static_cast<std::ptrdiff_t>(record_start_), record_.end());
    record_.clear();
    record_start_ = 0;
    return true;
  }
  if (buffered() < 2) return false;
  const std::uint8_t* r = record_.data() + record_start_;
  const std::size_t len = static_cast<std::size_t>(get_be(r, 2));
  if (len < 28) return unexpected(QuarnError::proxy(fmt::format("sudoku invalid record body length {}", len)));
  if (buffered() < 2 + len) return false;
  record_start_ += 2 + len;
  const auto epoch = static_cast<std::uint32_t>(get_be(r + 2, 4));
  const std::uint64_t counter = get_be(r + 6, 8);
  auto consumed = [&] {
    if (record_start_ == record_.size()) {
      record_.clear();
      record_start_ = 0;
    } else if (record_start_ > kReadChunk) {
      record_.erase(record_.begin(), record_.begin() + static_cast<std::ptrdiff_t>(record_start_));
      record_start_ = 0;
    }
  };
  if (recv_epoch_set_) {
    const char* bad = nullptr;
    if (epoch < recv_epoch_) bad = "sudoku replayed record epoch";
    else if (epoch == recv_epoch_ && counter != recv_next_counter_) bad = "sudoku out-of-order record";
    else if (epoch > recv_epoch_ && epoch - recv_epoch_ >= 9) bad = "sudoku record epoch jump exceeds 8";
    if (bad) {
      consumed();
      return unexpected(QuarnError::proxy(bad));
    }
  }
  const std::size_t n = len - 28;
  const std::size_t at = plain.size();
  plain.resize(at + n);
  const bool ok = open_->open(recv_base_, epoch, r + 2, ConstByteSpan(r + 14, len - 12), plain.data() + at);
  consumed();
  if (!ok) {
    plain.resize(at);
    return unexpected(QuarnError::proxy("sudoku AEAD authentication failed"));
  }
  recv_epoch_ = epoch;
  recv_next_counter_ = counter + 1;
  recv_epoch_set_ = true;
  return true;
}

CodecConn::CodecConn(ConnPtr inner, SudokuCodec codec)
    : codec_(std::move(codec)), inner_(std::move(inner)), read_scratch_(kReadChunk) {}

Task<IoResult<void>> CodecConn::drain() {
  while (pending_start_ < pending_.size()) {
    const std::size_t n = std::min(pending_.size() - pending_start_, kWriteChunk);
    auto w = co_await inner_->poll_write(ConstByteSpan(pending_.data() + pending_start_, n));
    if (!w) co_return Unexpected<IoError>{std::move(w).error()};
    if (*w == 0) co_return io_fail(IoErrorKind::WriteZero, "sudoku underlying stream wrote zero bytes");
    pending_start_ += *w;
  }
  pending_.clear();
  pending_start_ = 0;
  co_return IoResult<void>{};
}

Task<IoResult<std::size_t>> CodecConn::poll_write(ConstByteSpan data) {
  if (auto d = co_await drain(); !d) co_return Unexpected<IoError>{std::move(d).error()};
  auto n = codec_.encode(data, pending_);
  if (!n) co_return Unexpected<IoError>{invalid_data(n.error())};
  // Handed to the transport at once: not every writer flushes.
  if (auto d = co_await drain(); !d) co_return Unexpected<IoError>{std::move(d).error()};
  co_return *n;
}

Task<IoResult<void>> CodecConn::poll_flush() {
  if (auto d = co_await drain(); !d) co_return d;
  co_return co_await inner_->poll_flush();
}

Task<IoResult<void>> CodecConn::poll_shutdown() {
  if (auto d = co_await drain(); !d) co_return d;
  co_return co_await inner_->poll_shutdown();
}

Task<IoResult<std::size_t>> CodecConn::poll_read(ByteSpan buf) {
  ConstByteSpan input;
  while (plain_start_ == plain_.size()) {
    plain_.clear();
    plain_start_ = 0;
    auto d = codec_.decode(input, plain_);
    input = {};
    if (!d) co_return Unexpected<IoError>{invalid_data(d.error())};
    if (!plain_.empty()) break;
    if (*d) continue;  // an empty record; more may be buffered
    auto r = co_await inner_->poll_read(read_scratch_);
    if (!r) co_return Unexpected<IoError>{std::move(r).error()};
    if (*r == 0) {
      if (codec_.buffered() != 0) co_return io_fail(IoErrorKind::UnexpectedEof, "sudoku stream ended inside a record");
      co_return std::size_t{0};
    }
    input = ConstByteSpan(read_scratch_.data(), *r);
  }
  const std::size_t n = std::min(buf.size(), plain_.size() - plain_start_);
  std::memcpy(buf.data(), plain_.data() + plain_start_, n);
  plain_start_ += n;
  co_return n;
}

}  // namespace quarn::sudoku
