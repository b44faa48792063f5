#pragma once
// Stream layers and the chain that applies them. A layer (TLS, WebSocket,
// gRPC, HTTP/2, the HTTP/1.1 disguise, HTTP upgrade) turns the stream below
// it into another stream; streams are ProxyConn objects held as ConnPtr.
// Layers are immutable and shared by every connection of an outbound; an
// outbound keeps its layers in a TransportChain and runs it over each base
// stream it dials. A stream and all the layers under it belong to one
// connection and are used from that connection's strand.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "common/proxy.h"
#include "transport/error.h"
#include "transport/tls_config.h"

namespace quarn::transport {

class Transport {
 public:
  virtual ~Transport() = default;
  // Applies the layer over `lower`, which it owns from then on (a failure
  // drops it, closing everything below). The layer must outlive the task.
  virtual Task<TResult<ConnPtr>> connect(ConnPtr lower) const = 0;
};

using TransportPtr = std::shared_ptr<const Transport>;

// The TLS layer as a chain member.
class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(TlsLayer layer) : layer_(std::move(layer)) {}
  Task<TResult<ConnPtr>> connect(ConnPtr lower) const override { return layer_.connect(std::move(lower)); }
  const TlsLayer& layer() const noexcept { return layer_; }

 private:
  TlsLayer layer_;
};

// How long the chain may take when no dial timeout is configured.
inline constexpr std::chrono::seconds kDefaultChainTimeout{30};

class TransportChain {
 public:
  TransportChain() = default;
  // Appends a layer; the first one is applied to the base stream.
  void push(TransportPtr layer) { layers_.push_back(std::move(layer)); }
  std::size_t size() const noexcept { return layers_.size(); }
  bool empty() const noexcept { return layers_.empty(); }
  const Transport& layer(std::size_t i) const noexcept { return *layers_[i]; }
  // The concrete layer at `i`, when it is T.
  template <class T>
  const T* layer_as(std::size_t i) const noexcept {
    return dynamic_cast<const T*>(layers_[i].get());
  }

  // Applies the layers in order over `base`. The first failure stops the
  // chain as a Proxy error carrying the layer's display text. The whole run
  // is bounded by `limit` (by default the configured dial timeout, else 30
  // seconds): a server that stalls after the connect cannot hold the dial.
  // An empty chain hands `base` back as it is.
  Task<QResult<ConnPtr>> connect(ConnPtr base, std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

 private:
  Task<QResult<ConnPtr>> apply(ConnPtr base) const;

  std::vector<TransportPtr> layers_;
};

// A chain's final stream as the connection the dispatcher relays. It hides
// what the streams below could offer beyond reading and writing (engine
// splice, gathered writes, their socket): their bytes are not the
// connection's bytes.
class StreamConn final : public ProxyConn {
 public:
  explicit StreamConn(ConnPtr inner) : inner_(std::move(inner)) {}
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override { return inner_->poll_read(buf); }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override { return inner_->poll_write(data); }
  Task<IoResult<void>> poll_flush() override { return inner_->poll_flush(); }
  Task<IoResult<void>> poll_shutdown() override { return inner_->poll_shutdown(); }
  ProxyConn& inner() noexcept { return *inner_; }

 private:
  ConnPtr inner_;
};

}  // namespace quarn::transport
