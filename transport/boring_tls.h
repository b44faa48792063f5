#pragma once
// The BoringSSL fingerprint backend: the client context of one layer, built
// once on its first connect from the layer's settings and the browser
// profile, and the BoringSSL client stream (`BoringTlsStream`).
//
// BoringSSL sees the lower stream through a record adapter
// (`RealityRecordStream`): the adapter reads up to 64 KiB at a time into its
// own buffer and hands BoringSSL at most the rest of one TLS record per read
// (the 5-byte header, then at most the body it announces), so BoringSSL
// never holds bytes beyond the record it works on. What the adapter still
// buffers is what the raw-read switch delivers before reading the lower
// stream again.
//
// No BoringSSL type appears here: this header is included by sources built
// against OpenSSL.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/proxy.h"
#include "transport/error.h"
#include "transport/tls_config.h"

namespace quarn::transport {

class BoringInner;

// The once-only build of a layer's BoringInner. The settings are taken out
// by the first build; its result, success or failure, is kept, so a failed
// build is not retried and every later connect reports the same error.
class LazyBoringInner {
 public:
  explicit LazyBoringInner(TlsConfig config) : config_(std::move(config)) {}

  TResult<std::shared_ptr<BoringInner>> get();

 private:
  std::mutex mutex_;  // held for the build; racing connects wait for it
  std::optional<TlsConfig> config_;
  bool built_ = false;
  std::shared_ptr<BoringInner> inner_;
  std::optional<TransportError> failure_;
};

// Builds the context (all failures are Config errors, texts of the backend).
TResult<std::shared_ptr<BoringInner>> build_boring_inner(TlsConfig config);

// The layer's current ECH configuration list (replaced by a verified
// rejection's retry configurations).
std::optional<std::vector<std::uint8_t>> boring_ech_list(const BoringInner& inner);

// Runs the BoringSSL client handshake over `lower` and returns the stream.
Task<TResult<ConnPtr>> boring_connect(std::shared_ptr<BoringInner> inner, ConnPtr lower);

}  // namespace quarn::transport
