#pragma once
// TUN apply errors name the stage they failed at: the error is rendered
// whole (outermost message, then each cause after ": ") and gets
// "[tun-stage=<stage>] " in front, unless the rendering already begins with
// a valid tag, which is kept.

#include <cstdint>
#include <string_view>

#include "common/text.h"

namespace quarn {
enum class TunApplyStage : std::uint8_t;  // config/engine_state.h
}

namespace quarn::platform {

ChainError staged_tun_error(TunApplyStage stage, const ChainError& error);
// A plain message of the packet-stack start: always the stack stage.
ChainError staged_tun_error(std::string_view message);

}  // namespace quarn::platform
