// DNS message decoding of arbitrary bytes. A message that decodes must
// encode again (unless the re-encoding outgrows the wire limits, which
// happens when the input compressed names the encoder never compresses),
// decode to the same message, and encode to the same bytes a second time.
// Truncating encodes must stay within their limit and decode.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "dns/message.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool size_error(const quarn::dns::Error& e) {
  return e.kind == quarn::dns::ErrorKind::MessageTooLarge ||
         e.kind == quarn::dns::ErrorKind::RdataTooLarge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::dns;
  const std::span<const std::uint8_t> input(data, size);
  auto first = decode(input);
  if (!first) {
    (void)first.error().to_string();
    return 0;
  }
  const std::string text = first->to_text();

  std::vector<std::uint8_t> wire;
  auto enc = encode_into(*first, wire);
  if (!enc) {
    check(size_error(enc.error()));
    return 0;
  }
  auto second = decode(wire);
  check(second.has_value());
  check(second->to_text() == text);
  std::vector<std::uint8_t> again;
  check(encode_into(*second, again).has_value());
  check(again == wire);

  // Uncompressed output reads back the same.
  std::vector<std::uint8_t> plain;
  auto enc_plain = encode_into(*first, plain, EncodeOptions{.compress = false});
  if (enc_plain) {
    auto third = decode(plain);
    check(third.has_value() && third->to_text() == text);
  } else {
    check(size_error(enc_plain.error()));
  }

  // Truncation to a limit taken from the input.
  const std::size_t limit = 12 + (size > 0 ? data[0] : 0) * 4;
  std::vector<std::uint8_t> cut;
  auto enc_cut = encode_into(*first, cut, EncodeOptions{.max_size = limit, .truncate = true});
  if (enc_cut) {
    check(cut.size() <= limit);
    auto fourth = decode(cut);
    check(fourth.has_value());
    check(fourth->answers.size() <= first->answers.size());
  } else {
    check(size_error(enc_cut.error()));
  }

  // The answer readers never fail on decoded data.
  std::vector<quarn::IpAddr> addrs;
  (void)collect_answer_addresses(*first, addrs);
  if (const Question* q = first->question()) {
    (void)answer_addresses_for(*first, q->name, q->type, addrs);
    (void)q->name.parse_reverse_pointer();
  }
  (void)negative_ttl(*first);
  (void)find_ech_config(*first);
  for (const Record& r : first->answers) (void)strip_svc_ip_hints(r).to_text();
  return 0;
}
