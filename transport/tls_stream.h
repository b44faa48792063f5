#pragma once
// The general backend's TLS client stream: a ProxyConn that runs TLS over
// another ProxyConn (a TCP socket, or a connection made through another
// outbound), driven by coroutines.
//
// OpenSSL talks to the stream through a memory BIO of our own: incoming
// bytes are read from the lower stream into a 64 KiB read-ahead buffer that
// the BIO serves to OpenSSL, outgoing records are collected in a buffer that
// the stream writes to the lower stream. Buffers are reused for the whole
// connection, so the data path does not allocate per record.
//
// A stream supports one read and one write in flight at a time (a relay's
// two directions), on one strand. A cancelled read or write leaves the TLS
// state intact; bytes a cancelled write had handed to the lower stream stay
// queued and go out with the next write or flush.
//
// Writes through the engine are cut into records of at most 16,384 bytes.
// After a full record has been written, smaller writes are collected until a
// full record is gathered or the stream is flushed, so that bulk transfers
// produce full records; callers flush when they wait for an answer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/proxy.h"
#include "transport/error.h"
#include "transport/tls_config.h"
#include "transport/tls_interface.h"

namespace quarn::transport {

struct TlsConnState;

class GeneralTlsStream final : public TlsStream {
 public:
  static constexpr std::size_t kMaxRecordPlaintext = 16384;
  static constexpr std::size_t kReadAheadSize = 65536;

  // Runs the client handshake over `lower`. Failures are Tls errors: "tls
  // handshake eof" when the lower stream ends first, otherwise the reason
  // (alert, certificate verification, I/O error text).
  static Task<TResult<std::unique_ptr<GeneralTlsStream>>> connect(GeneralTlsInner inner, ConnPtr lower);

  ~GeneralTlsStream() override;
  GeneralTlsStream(const GeneralTlsStream&) = delete;
  GeneralTlsStream& operator=(const GeneralTlsStream&) = delete;

  // Plaintext; 0 bytes after the peer's close_notify. An end of the lower
  // stream without close_notify is an UnexpectedEof error.
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  // Sends collected writes and all pending records, then flushes below.
  Task<IoResult<void>> poll_flush() override;
  // Sends close_notify (once), then shuts down the lower stream's write side.
  Task<IoResult<void>> poll_shutdown() override;
  std::string remote_destination() const override;

  std::string alpn_protocol() const override;
  std::string protocol_version() const override;
  // The cipher suite name.
  std::string cipher_name() const;
  // Whether the handshake resumed an earlier session.
  bool session_reused() const;

  bool enable_raw_read_passthrough() override;
  void enable_raw_write_passthrough() noexcept override { raw_write_ = true; }
  bool raw_read() const noexcept override { return raw_read_; }
  bool raw_write() const noexcept override { return raw_write_; }
  bool export_keying_material(std::string_view label, ConstByteSpan context, ByteSpan out) const override;

  // Write-gathering state, for tests and diagnostics.
  bool coalescing() const noexcept { return coalescing_; }
  std::size_t staged_size() const noexcept { return staged_.size(); }

  ProxyConn& lower() noexcept override { return *lower_; }

 private:
  struct Impl;
  friend struct Impl;

  explicit GeneralTlsStream(ConnPtr lower);

  Task<TResult<void>> handshake(const GeneralTlsInner& inner);
  Task<IoResult<void>> send_tls_output();
  Task<IoResult<void>> send_read_side_output();
  Task<IoResult<bool>> fill_input();
  Task<IoResult<std::size_t>> read_raw(ByteSpan buf);
  Task<IoResult<std::size_t>> write_through_engine(ConstByteSpan data);
  Task<IoResult<void>> send_staged();

  ConnPtr lower_;
  std::unique_ptr<Impl> impl_;  // OpenSSL objects and the flush gate

  // Read-ahead buffer served to the engine.
  std::unique_ptr<std::uint8_t[]> in_buf_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  bool in_eof_ = false;

  // Where the bytes handed to the engine stand in the peer's record stream.
  // While draining before the raw-read switch the engine may finish the record
  // it started but never begin another: bytes after the last record are not
  // TLS and belong to the raw reader.
  void track_records(const std::uint8_t* data, std::size_t n) noexcept;
  std::size_t record_bytes_left() const noexcept;
  std::array<std::uint8_t, 5> rec_head_{};
  std::size_t rec_head_got_ = 0;
  std::size_t rec_body_left_ = 0;
  bool draining_for_raw_ = false;

  // Records produced by the engine (appended by the BIO) and the batch being
  // written to the lower stream; swapped, so neither reallocates once warm.
  std::vector<std::uint8_t> out_acc_;
  std::vector<std::uint8_t> out_send_;
  std::size_t send_pos_ = 0;
  bool flushing_ = false;

  std::vector<std::uint8_t> pending_plaintext_;  // filled by the raw-read switch
  std::size_t pending_pos_ = 0;
  std::vector<std::uint8_t> staged_;  // gathered plaintext, at most one record

  bool read_shutdown_ = false;
  bool write_shutdown_ = false;
  bool raw_read_ = false;
  bool raw_write_ = false;
  bool coalescing_ = false;
};

// The raw-read switch on any stream: true when it is a TLS stream and was
// switched, false for every other stream type.
bool enable_raw_read_passthrough(ProxyConn& stream);
// Sets the raw-write switch of a TLS stream; false for other stream types.
bool enable_raw_write_passthrough(ProxyConn& stream);

}  // namespace quarn::transport
