#include "platform/tun/staged_error.h"

#include "config/engine_state.h"

namespace quarn::platform {

ChainError staged_tun_error(TunApplyStage stage, const ChainError& error) {
  return ChainError(ensure_tun_apply_error(stage, error.to_string_alternate()));
}

ChainError staged_tun_error(std::string_view message) {
  return ChainError(ensure_tun_apply_error(TunApplyStage::Stack, message));
}

}  // namespace quarn::platform
