#pragma once
// Sniffing an accepted TCP socket: one peek at the client's first bytes,
// bounded by the sniffer's timeout; the bytes stay in the socket for the
// relay. Only listener code includes this header (it names the Asio socket).

#include <boost/asio/ip/tcp.hpp>

#include "common/async.h"
#include "common/metadata.h"
#include "listener/sniffer.h"

namespace quarn::listener {

// Applies what the first bytes reveal to `metadata`; a peek error, end of
// stream or the timeout leave it unchanged.
Task<void> sniff_stream(const SnifferRuntime& sniffer, boost::asio::ip::tcp::socket& socket, Metadata& metadata);

}  // namespace quarn::listener
