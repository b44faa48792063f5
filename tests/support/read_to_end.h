#pragma once
// What a stream yields until its end, as one text: the bytes read, then
// "<end>" at the end of the stream or "<error text>" at a failed read.

#include <string>
#include <vector>

#include "common/proxy.h"

namespace quarn::test_support {

inline Task<std::string> read_to_end(ProxyConn& conn, std::size_t buffer = 4096) {
  std::string out;
  std::vector<std::uint8_t> buf(buffer);
  for (;;) {
    auto n = co_await conn.poll_read(buf);
    if (!n) co_return out + "<" + n.error().to_string() + ">";
    if (*n == 0) co_return out + "<end>";
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace quarn::test_support
