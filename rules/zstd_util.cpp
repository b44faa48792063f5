#include "rules/zstd_util.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

namespace quarn {

Result<std::string, std::string> zstd_decompress_capped(std::span<const std::uint8_t> in, std::size_t max_bytes) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return unexpected(std::string("out of memory"));
  std::string out;
  std::vector<char> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t last = 0;
  // One decoding step into the chunk buffer, appended to `out` under the cap.
  const auto step = [&](ZSTD_outBuffer& output) -> Result<void, std::string> {
    const std::size_t consumed_before = input.pos;
    const std::size_t r = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (ZSTD_isError(r)) return unexpected(std::string(ZSTD_getErrorName(r)));
    // A call that moved nothing (a flush probe after the frame ended) answers
    // with the next frame's header size; it does not make the stream incomplete.
    if (output.pos != 0 || input.pos != consumed_before) last = r;
    if (output.pos > max_bytes - std::min(max_bytes, out.size())) {
      return unexpected(fmt::format("decompressed payload exceeds {} bytes", max_bytes));
    }
    out.append(chunk.data(), output.pos);
    return {};
  };
  while (input.pos < input.size) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    if (auto r = step(output); !r) return unexpected(std::move(r).error());
    // With all input taken, a full output buffer may still hold data back.
    while (input.pos == input.size && output.pos == output.size) {
      output.pos = 0;
      if (auto r = step(output); !r) return unexpected(std::move(r).error());
    }
  }
  if (last != 0) return unexpected(std::string("incomplete zstd stream"));
  return out;
}

}  // namespace quarn
