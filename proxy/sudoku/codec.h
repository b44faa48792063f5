#pragma once
// The Sudoku record and hint codec, and the connection built on it.
//
// The client seals its bytes into records (2-byte length, 4-byte epoch,
// 8-byte counter, ciphertext, 16-byte tag; the 12 bytes of epoch and counter
// are the nonce and the only associated data) and writes every record byte
// as the four hint bytes of one of its tuples in the up table, in one of the
// 24 orders, with padding bytes from the table's pool drawn in between. The
// server's stream is decoded with the down table: four hints per byte (pure
// downlink) or six bits per hint (packed downlink, where the table's marker
// drops half-assembled bits). With the method "none" bytes go straight into
// hints without records.
//
// Each direction keys its records by epoch: the record key is derived from
// the direction's base key and the epoch, and is set up once per epoch. The
// sender moves to the next epoch after every 32 MiB of plaintext; the
// receiver takes consecutive counters within an epoch, a later epoch (at
// most 8 ahead) with any counter, and nothing older.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "common/proxy.h"
#include "proxy/sudoku/keys.h"
#include "proxy/sudoku/tables.h"

namespace quarn::sudoku {

inline constexpr std::size_t kMaxRecordPlain = 65507;
inline constexpr std::size_t kRecordOverhead = 2 + 12 + 16;
inline constexpr std::uint64_t kRekeyBytes = 32u << 20;

class SudokuCodec {
 public:
  SudokuCodec(AeadMethod method, std::shared_ptr<const TablePair> tables, std::uint8_t padding_min,
              std::uint8_t padding_max, bool pure_downlink, const Key32& send_base, const Key32& recv_base);
  ~SudokuCodec();
  SudokuCodec(SudokuCodec&&) noexcept;
  SudokuCodec& operator=(SudokuCodec&&) noexcept;

  // Switches to exchanged base keys and restarts both epoch states;
  // record bytes not yet complete are dropped.
  void rekey(const Key32& send_base, const Key32& recv_base);

  // Takes up to kMaxRecordPlain bytes and appends their hint stream to
  // `out`; returns the bytes taken.
  QResult<std::size_t> encode(ConstByteSpan plain, std::vector<std::uint8_t>& out);
  // Takes all of `input`; appends at most one record's plaintext to `plain`
  // and returns true when a record (or, without records, any byte) came
  // out. Further buffered records come out of calls with an empty input.
  QResult<bool> decode(ConstByteSpan input, std::vector<std::uint8_t>& plain);
  // Decoded bytes waiting to complete a record.
  std::size_t buffered() const noexcept { return record_.size() - record_start_; }

  std::uint32_t send_epoch() const noexcept { return send_epoch_; }

 private:
  struct Cipher;
  std::uint32_t draw() noexcept;
  bool pad_now() noexcept;
  void maybe_pad(std::uint8_t*& out) noexcept;
  QResult<void> decode_hints(ConstByteSpan input);

  std::uint64_t pad_state_ = 0;
  std::uint64_t pad_threshold_ = 0;
  std::uint32_t pad_half_ = 0;
  bool pad_has_half_ = false;
  bool packed_downlink_ = false;
  std::array<std::uint8_t, 4> partial_hints_{};
  std::uint8_t partial_count_ = 0;
  std::uint8_t pending_bit_count_ = 0;
  std::uint64_t pending_bits_ = 0;
  std::shared_ptr<const TablePair> tables_;
  std::vector<std::uint8_t> record_;
  std::size_t record_start_ = 0;
  std::vector<std::uint8_t> scratch_;
  Key32 send_base_{};
  Key32 recv_base_{};
  std::uint64_t send_counter_ = 0;
  std::uint64_t sent_bytes_ = 0;
  std::uint64_t recv_next_counter_ = 0;
  std::uint32_t send_epoch_ = 0;
  std::uint32_t send_rekeys_ = 0;
  std::uint32_t recv_epoch_ = 0;
  bool recv_epoch_set_ = false;
  AeadMethod method_;
  std::unique_ptr<Cipher> seal_;
  std::unique_ptr<Cipher> open_;
};

// The Sudoku connection: the codec over a transport stream. A write returns
// once its bytes are encoded and written to the transport, so a writer that
// never flushes (the HTTP proxy inbound writing a request head) still gets
// them sent. Codec failures are InvalidData errors; the transport ending
// inside a record is UnexpectedEof.
class CodecConn final : public ProxyConn {
 public:
  CodecConn(ConnPtr inner, SudokuCodec codec);
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<void>> poll_flush() override;
  Task<IoResult<void>> poll_shutdown() override;

  SudokuCodec& codec() noexcept { return codec_; }

 private:
  Task<IoResult<void>> drain();

  SudokuCodec codec_;
  ConnPtr inner_;
  std::vector<std::uint8_t> read_scratch_;
  std::vector<std::uint8_t> plain_;
  std::size_t plain_start_ = 0;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_start_ = 0;
};

}  // namespace quarn::sudoku
