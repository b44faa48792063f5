// The account files and the account service's replies: session.json,
// settings.json, device.json, a session reply, a service list item, and
// the error-body cut. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/business/business.h"
#include "app/business/https.h"
#include "app/business/session.h"
#include "config/json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::business;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto t = read_stored_session(text)) (void)write_stored_session(*t);
      break;
    case 1:
      if (auto s = read_settings(text)) (void)read_settings(write_settings(*s));
      break;
    case 2:
      if (auto d = read_device_record(text)) (void)write_device_record(*d);
      break;
    case 3:
      if (auto s = read_account_session(text)) {
        (void)s->account_user_id();
        (void)website_url(&*s, "site.example");
      }
      break;
    case 4:
      if (auto v = quarn::config::json::parse(text)) {
        (void)service_line(*v);
        (void)quarn::config::json::to_pretty(*v);
      }
      break;
    default:
      (void)printable_body(text, 64);
      break;
  }
  return 0;
}
