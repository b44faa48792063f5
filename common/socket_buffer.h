#pragma once
// Sizing a socket's kernel buffers.

#include "common/io_error.h"

namespace quarn {

// Sets SO_RCVBUF or SO_SNDBUF of `fd` to `value` bytes: with the forcing
// option first (given CAP_NET_ADMIN it is not capped at the system maximum,
// as the plain one is, silently), then with the plain one.
IoResult<void> set_socket_buffer(int fd, int option, int value);

}  // namespace quarn
