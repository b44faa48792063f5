#pragma once
// The interface of a TLS client stream, whatever backend runs it: the
// negotiated facts, the raw passthrough switches that let a protocol carried
// inside TLS take over the record layer (XTLS Vision), the keying-material
// exporter and the stream below. Code above the TLS layer reaches a stream's
// TLS side through this interface (`as_tls_stream`), never through one
// backend's class.

#include <string>
#include <string_view>

#include "common/proxy.h"

namespace quarn::transport {

class TlsStream : public ProxyConn {
 public:
  // Negotiated ALPN protocol (empty when none) and protocol version name
  // ("TLSv1.3").
  virtual std::string alpn_protocol() const = 0;
  virtual std::string protocol_version() const = 0;

  // Raw passthrough switches (one-way). Raw read: decrypted bytes the
  // engine already holds are kept and delivered first, then reads come
  // straight from the lower stream. Returns false (and stays in TLS mode)
  // when the lower stream ended without close_notify or the engine failed.
  virtual bool enable_raw_read_passthrough() = 0;
  // Raw write: writes, flushes and shutdown go straight to the lower stream
  // (bytes collected for the engine are sent through it first).
  virtual void enable_raw_write_passthrough() noexcept = 0;
  virtual bool raw_read() const noexcept = 0;
  virtual bool raw_write() const noexcept = 0;

  // Fills `out` with keying material exported under `label` and `context`
  // (RFC 8446 section 7.5, RFC 5705); false before the handshake or when
  // the backend refuses.
  virtual bool export_keying_material(std::string_view label, ConstByteSpan context, ByteSpan out) const = 0;

  // The stream the records travel on.
  virtual ProxyConn& lower() noexcept = 0;
};

// The TLS side of a stream, or null when it is not a TLS client stream.
TlsStream* as_tls_stream(ProxyConn& stream) noexcept;

}  // namespace quarn::transport
