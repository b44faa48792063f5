#pragma once
// The terminal UI of an account start: what the start flow hands to it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/log_broadcast.h"
#include "app/business/config.h"
#include "app/business/session.h"
#include "app/business/telemetry.h"
#include "app/business_command.h"

namespace quarn::tunnel {
class Statistics;
}

namespace quarn::business {

struct BusinessTui {
  BusinessSettings settings;
  std::string account_label;
  std::string service_label;
  std::string website;
  std::vector<LineChoice> lines;
  BusinessPaths paths{""};
  std::size_t selected_line = 0;
  api::LogReceiver log_receiver;
  // Attached by the engine run.
  std::shared_ptr<tunnel::Statistics> statistics;
  std::shared_ptr<BusinessTelemetryHandle> telemetry;
  std::uint16_t controller_port = 0;
  std::uint16_t proxy_port = 0;
  ProxyMode mode = ProxyMode::Rule;
  bool tun = false;
  ProxyProtocol protocol = ProxyProtocol::Auto;
  // The controller's bearer secret of this start; never shown or logged.
  std::string controller_secret;
};

}  // namespace quarn::business
