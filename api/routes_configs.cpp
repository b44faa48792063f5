// The configuration endpoints: read, patch, replace and save the running
// document.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <shared_mutex>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/log_level.h"
#include "api/routes.h"
#include "api/server.h"
#include "common/base64.h"
#include "common/blocking.h"
#include "common/dial.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/strand.h"
#include "common/tuning.h"
#include "common/unicode.h"
#include "config/build_ech.h"
#include "config/build_tuning.h"
#include "config/json_codec.h"
#include "config/save.h"
#include "proxy/health_check.h"

namespace quarn::api {

namespace asio = boost::asio;
using config::Cursor;
using config::DocError;
using config::ReadStatus;
using config::Source;

// ---- Shared pieces ----------------------------------------------------------------------

Task<std::shared_ptr<JsonBody>> parse_json_body(std::string body) {
  // The limit is inclusive: a body of 65536 bytes is parsed right here, one of 65537 bytes goes to
  // the pool. Small bodies avoid the cost of a thread switch, and large ones do not hold up the
  // event loop.
  if (body.size() <= kInlineJsonParseBytes) {
    co_return std::make_shared<JsonBody>(JsonBody{config::json::parse(body, kApiJsonLimits)});
  }
  // The job owns its text, because it runs on another thread and must not depend on this
  // coroutine's parameter.
  auto job = [text = std::move(body)] {
    return std::make_shared<JsonBody>(JsonBody{config::json::parse(text, kApiJsonLimits)});
  };
  co_return co_await run_blocking(std::move(job));
}

// A tree parsed earlier is moved out of the shared JsonBody although request is const, so treat
// the body as consumed and call this once per request. Without such a tree the text is parsed on
// the calling thread, whatever its size.
Result<yaml::Node, ApiResponse> read_json_body(const ApiRequest& request) {
  config::ReadResult<yaml::Node> root =
      request.json ? std::move(request.json->tree) : config::json::parse(request.body, kApiJsonLimits);
  if (!root) {
    return unexpected(text_reply(400, "Failed to parse the request body as JSON: " + root.error().to_string()));
  }
  return std::move(*root);
}

// Meant for JSON that parsed but does not fit the expected record. Text that is not JSON at all is
// answered 400 by read_json_body.
ApiResponse json_shape_error(const DocError& e) {
  return text_reply(422, "Failed to deserialize the JSON body into the target type: " + e.to_string());
}

std::string_view lwip_state_name(LwipDirectEgress s) noexcept {
  switch (s) {
    case LwipDirectEgress::False: return "false";
    case LwipDirectEgress::True: return "true";
    case LwipDirectEgress::Unset: return "unset";
    case LwipDirectEgress::Unreadable: return "unreadable";
  }
  // Reached only by a value outside the enumerators. It also gives the compiler a return on every
  // path.
  return "unreadable";
}

// Works on the untyped tree, so it can tell apart cases a typed read would merge. A bare "tun:" is
// Unset, "tun: {lwip-direct-egress: 1}" is Unreadable because 1 is not a boolean, and a tagged
// null is Unreadable rather than Unset.
LwipDirectEgress raw_lwip_direct_egress_input(std::string_view text) {
  auto root = yaml::parse(text);
  if (!root) return LwipDirectEgress::Unreadable;
  const yaml::Node& doc = *root;
  if (!doc.is_mapping()) return LwipDirectEgress::Unreadable;
  const yaml::Node* tun = doc.find("tun");
  if (tun == nullptr || (tun->is_null() && !tun->has_tag())) return LwipDirectEgress::Unset;
  if (!tun->is_mapping()) return LwipDirectEgress::Unreadable;
  const yaml::Node* value = tun->find("lwip-direct-egress");
  if (value == nullptr || (value->is_null() && !value->has_tag())) return LwipDirectEgress::Unset;
  if (!value->is_bool()) return LwipDirectEgress::Unreadable;
  auto b = value->as_bool();
  if (!b) return LwipDirectEgress::Unreadable;
  return *b ? LwipDirectEgress::True : LwipDirectEgress::False;
}

namespace {

// The same classification for a document already read into its typed form. Unreadable cannot occur
// here, so results compare directly with those of raw_lwip_direct_egress_input whenever that one
// could read the text.
LwipDirectEgress lwip_state_of(const config::RawConfig& doc) {
  if (!doc.tun || !doc.tun->lwip_direct_egress) return LwipDirectEgress::Unset;
  return *doc.tun->lwip_direct_egress ? LwipDirectEgress::True : LwipDirectEgress::False;
}

// Two value trees are equal; mappings by content whatever their order.
bool same_value(const yaml::Node& a, const yaml::Node& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_mapping()) {
    // Equal sizes plus every key of a found in b make the key sets equal, so b needs no pass of
    // its own. {x: 1, y: 2} equals {y: 2, x: 1}, while the sequences [1, 2] and [2, 1] differ.
    if (a.entries().size() != b.entries().size()) return false;
    for (const auto& e : a.entries()) {
      const yaml::Node* other = b.find(e.key.text());
      if (other == nullptr || !same_value(e.value, *other)) return false;
    }
    return true;
  }
  if (a.is_sequence()) {
    if (a.items().size() != b.items().size()) return false;
    for (std::size_t i = 0; i < a.items().size(); ++i) {
      if (!same_value(a.items()[i], b.items()[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

std::vector<std::string> changed_top_level_config_keys(const config::RawConfig& current,
                                                       const config::RawConfig& next) {
  // Comparing the serialized forms covers every key the document can write, with no list of fields
  // to maintain here.
  const yaml::Node a = current.serialize();
  const yaml::Node b = next.serialize();
  std::vector<std::string> out;
  auto consider = [&](const std::string& key) {
    // A key present in both documents is offered twice, once by each loop below. This check keeps
    // a changed key from being listed a second time.
    if (std::find(out.begin(), out.end(), key) != out.end()) return;
    const yaml::Node* va = a.find(key);
    const yaml::Node* vb = b.find(key);
    // A key with a null value counts as absent, so going from "dns: null" to no dns key at all is
    // not a change.
    const bool in_a = va != nullptr && !va->is_null();
    const bool in_b = vb != nullptr && !vb->is_null();
    if (!in_a && !in_b) return;
    // The presence test must come first. One pointer may be null when the key exists on one side
    // only, and same_value is reached only when both are set.
    if (in_a != in_b || !same_value(*va, *vb)) out.push_back(key);
  };
  for (const auto& e : a.entries()) consider(e.key.text());
  // The second pass is needed for keys that exist only in the new document.
  for (const auto& e : b.entries()) consider(e.key.text());
  std::sort(out.begin(), out.end());
  return out;
}

// The TUN step of both PATCH and PUT. The caller waits for the outcome, but the work runs as a
// separate coroutine on a strand of its own.
Task<Result<void, std::string>> apply_tun_detached(std::shared_ptr<TunConfigController> controller, config::RawTun tun,
                                                   std::optional<std::string> interface_name) {
  auto ex = co_await asio::this_coro::executor;
  // The lambda captures nothing and takes all it needs by value: a coroutine keeps its parameters
  // in its own frame, whereas captures would live in the closure object, which ends with this
  // function.
  auto task = [](std::shared_ptr<TunConfigController> c, config::RawTun t,
                 std::optional<std::string> name) -> Task<Result<void, std::string>> {
    // Without a controller there is nothing to apply, and that counts as success. The new section
    // is then still stored by the caller.
    if (!c) co_return Result<void, std::string>{};
    auto r = co_await c->apply(std::move(t), std::move(name));
    // The task gives up its reference before handing over the result, so it no longer keeps the
    // controller alive when the waiting side resumes.
    c.reset();
    co_return r;
  };
  // An exception from the spawned task is rethrown at this await. Turning it into an error text
  // lets callers handle a single kind of failure.
  try {
    co_return co_await asio::co_spawn(fresh_strand(ex), task(std::move(controller), std::move(tun), std::move(interface_name)),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return unexpected(std::string("TUN apply task failed: ") + e.what());
  }
}

ApiResponse tun_apply_err(std::string_view text) {
  config::json::ObjectWriter w;
  if (auto tagged = parse_tun_apply_error(text)) {
    w.member("message", tagged->rest).member("stage", tun_apply_stage_name(tagged->stage));
  } else {
    w.member("message", text).member("stage", "unknown");
  }
  return json_reply(500, std::move(w).finish());
}

// ---- GET /configs -----------------------------------------------------------------------

ApiResponse get_configs(const ApiState& state) {
  // Mode and document are copied under the shared lock and the JSON is built after its release, so
  // a slow serialization never holds up a writer. The mode is taken from the running tunnel, not
  // from the document.
  config::RawConfig doc;
  TunnelMode mode;
  {
    std::shared_lock lock(state.shared->raw_lock);
    mode = state.shared->tunnel->mode();
    doc = state.shared->raw.clone();
  }
  config::json::ObjectWriter w;
  // These fallbacks tell the client what applies when a key is not written. They agree with the
  // values put_configs uses for absent keys, such as true for unified-delay and "info" for
  // log-level, so change both places together.
  w.member("mode", to_string(mode))
      .member("allow-lan", doc.allow_lan.value_or(false))
      .member("ipv6", doc.ipv6.value_or(false))
      .member("tcp-concurrent", doc.tcp_concurrent.value_or(false))
      .member("unified-delay", doc.unified_delay.value_or(true))
      .member("find-process-mode", doc.find_process_mode.value_or("strict"))
      .member("log-level", doc.log_level.value_or("info"))
      .member_if("mixed-port", doc.mixed_port)
      .member_if("socks-port", doc.socks_port)
      .member_if("port", doc.port)
      .member_if("external-controller", doc.external_controller)
      .member_if("tun", doc.tun)
      .member_if("interface-name", doc.interface_name)
      .member_if("dial-timeout-ms", doc.dial_timeout_ms)
      .member_if("connlimit", doc.connlimit)
      .member_if("healthcheck", doc.healthcheck)
      .member_if("tcp", doc.tcp)
      .member_if("dns", doc.dns)
      .member_if("diagnostics", doc.diagnostics)
      .member_if("downloads", doc.downloads)
      .member_if("resources", doc.resources)
      .member_if("protocols", doc.protocols)
      .member_if("sniffer", doc.sniffer);
  return json_reply(200, std::move(w).finish());
}

// ---- PATCH /configs ---------------------------------------------------------------------

namespace {

// The "dns" member: the seven keys a patch may change.
struct DnsTuningPatch {
  // An empty optional means the patch did not give that key, and apply_to then leaves the stored
  // value alone.
  std::optional<std::uint64_t> query_timeout_ms;
  std::optional<std::uint64_t> cache_size;
  std::optional<std::uint64_t> min_ttl;
  std::optional<std::uint64_t> max_ttl;
  std::optional<std::uint64_t> reverse_ttl;
  std::optional<std::uint64_t> system_dns_refresh_interval;
  std::optional<std::uint64_t> fake_ip_ttl;

  static constexpr std::string_view kStructName = "struct DnsTuningPatch";
  // The position of a key in this array is the index read_field receives, so the array and the
  // switch must be changed together. Index 6, "fake-ip-ttl", is served by the default branch.
  static constexpr std::array<std::string_view, 7> kKeys = {
      "query-timeout-ms", "cache-size", "min-ttl", "max-ttl", "reverse-ttl", "system-dns-refresh-interval",
      "fake-ip-ttl"};
  // Any other key of the dns section, even one valid in a configuration file, fails the read and
  // is answered 422 instead of being ignored.
  static constexpr config::UnknownKeys kUnknownKeys = config::UnknownKeys::Refuse;
  ReadStatus read_field(std::size_t index, const Cursor& v, const Cursor&) {
    switch (index) {
      case 0: return v.opt_u64(query_timeout_ms);
      case 1: return v.opt_usize(cache_size);
      case 2: return v.opt_u64(min_ttl);
      case 3: return v.opt_u64(max_ttl);
      case 4: return v.opt_u64(reverse_ttl);
      case 5: return v.opt_u64(system_dns_refresh_interval);
      default: return v.opt_u64(fake_ip_ttl);
    }
  }
  // Copies only the given keys into the section, so everything else in it, including what a patch
  // cannot name, survives.
  void apply_to(config::RawDns& dns) const {
    if (query_timeout_ms) dns.query_timeout_ms = query_timeout_ms;
    if (cache_size) dns.cache_size = cache_size;
    if (min_ttl) dns.min_ttl = min_ttl;
    if (max_ttl) dns.max_ttl = max_ttl;
    if (reverse_ttl) dns.reverse_ttl = reverse_ttl;
    if (system_dns_refresh_interval) dns.system_dns_refresh_interval = system_dns_refresh_interval;
    if (fake_ip_ttl) dns.fake_ip_ttl = fake_ip_ttl;
  }
};

// The "diagnostics" member: the section's own three keys.
struct DiagnosticsTuningPatch : config::RawDiagnosticsTuning {
  // Fields and reading are inherited. Only the type name shown in error texts differs.
  static constexpr std::string_view kStructName = "struct DiagnosticsTuningPatch";
};

// Reads a nested section member, object or array form.
template <config::FieldRecord R>
ReadStatus read_member(std::optional<R>& out, const Cursor& v) {
  // read_section yields an optional inside its result, so a member can be read without error and
  // still come back empty. It then counts as not given.
  auto r = config::json::read_section<R>(v);
  if (!r) return unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

// Every field is optional, and an empty one means "leave as it is". Values are only read here;
// update_configs checks their meaning.
struct UpdateConfigRequest {
  std::optional<std::string> mode;
  std::optional<std::string> log_level;
  std::optional<bool> tcp_concurrent;
  std::optional<bool> unified_delay;
  std::optional<std::string> find_process_mode;
  std::optional<std::uint64_t> dial_timeout_ms;
  std::optional<config::RawHealthCheckConcurrency> healthcheck;
  std::optional<config::RawTcpTuning> tcp;
  std::optional<DnsTuningPatch> dns;
  std::optional<DiagnosticsTuningPatch> diagnostics;
  std::optional<config::RawDownloadTuning> downloads;
  // Read as a raw node of any shape so that update_configs can answer with a specific 400.
  // Dropping the key from the list would turn that into a general unknown-key error.
  std::optional<yaml::Node> memory_valve;
  std::optional<config::RawProtocolTuning> protocols;
  std::optional<config::RawTun> tun;
  std::optional<std::string> interface_name;

  static constexpr std::string_view kStructName = "struct UpdateConfigRequest";
  // As in DnsTuningPatch, the order here fixes the indexes of read_field: "mode" is 0,
  // "memory-valve" is 11, and "interface-name", the last at 14, takes the default branch.
  static constexpr std::array<std::string_view, 15> kKeys = {
      "mode",     "log-level", "tcp-concurrent", "unified-delay", "find-process-mode",
      "dial-timeout-ms", "healthcheck", "tcp", "dns", "diagnostics",
      "downloads", "memory-valve", "protocols", "tun", "interface-name"};
  static constexpr config::UnknownKeys kUnknownKeys = config::UnknownKeys::Refuse;
  ReadStatus read_field(std::size_t index, const Cursor& v, const Cursor&) {
    switch (index) {
      case 0: return v.opt_string(mode);
      case 1: return v.opt_string(log_level);
      case 2: return v.opt_bool(tcp_concurrent);
      case 3: return v.opt_bool(unified_delay);
      case 4: return v.opt_string(find_process_mode);
      case 5: return v.opt_u64(dial_timeout_ms);
      case 6: return read_member(healthcheck, v);
      case 7: return read_member(tcp, v);
      case 8: return read_member(dns, v);
      case 9: return read_member(diagnostics, v);
      case 10: return read_member(downloads, v);
      case 11: return v.opt_raw(memory_valve);
      case 12: return read_member(protocols, v);
      case 13: return read_member(tun, v);
      default: return v.opt_string(interface_name);
    }
  }
};

// `stored` with every key the patch gives replaced (keys it leaves out
// keep their values); an empty section when nothing was stored.
template <class R>
R merge_section(const std::optional<R>& stored, const R& patch) {
  // The merge happens on serialized trees, so one template serves all section types. Stored {a: 1,
  // b: 2} with patch {b: 3} gives {a: 1, b: 3}. It goes one level deep: a nested mapping or list
  // given by the patch replaces the stored one whole.
  yaml::Node base = stored ? stored->serialize() : R{}.serialize();
  if (!base.is_mapping()) base = yaml::Node::mapping();
  const yaml::Node given = patch.serialize();
  for (const auto& e : given.entries()) {
    // An optional the patch left empty may serialize as null. Copying that null would erase the
    // stored value.
    if (e.value.is_null()) continue;
    base.set(e.key.text(), e.value);
  }
  auto merged = config::read_fields<R>(Cursor(base, Source::ValueTree));
  // When the merged tree does not read back as R, the stored section is returned unchanged, or an
  // empty one if nothing was stored.
  if (!merged) return stored ? *stored : R{};
  return std::move(*merged);
}

std::uint8_t find_process_code(FindProcessMode m) {
  switch (m) {
    case FindProcessMode::Strict: return 0;
    case FindProcessMode::Always: return 1;
    case FindProcessMode::Off: return 2;
  }
  return 0;
}

// Gives the spelling written into the document, so the stored text is one of these three names
// whatever form the request used.
std::string_view find_process_name(FindProcessMode m) {
  switch (find_process_code(m)) {
    case 1: return "always";
    case 2: return "off";
    default: return "strict";
  }
}

// Sent with 409 by PATCH and PUT alike, before anything has been changed.
constexpr std::string_view kLwipRestart = "tun.lwip-direct-egress is restart-required; restart QuarnCore to apply it";

// The run-time settings a new tuning brings, applied in their fixed order.
void apply_tuning(const ApiState& state, const RuntimeTuning& tuning,
                  const std::optional<config::HealthcheckConcurrency>& limits) {
  // The process-wide tuning has to be set first: the resolver's call below takes no argument, so
  // the new values can reach it only through what is configured here.
  configure_runtime_tuning(tuning);
  const auto& tunnel = state.shared->tunnel;
  if (const auto& resolver = tunnel->resolver()) resolver->apply_runtime_tuning();
  // Resolver, statistics and hub are each optional, and a missing one is skipped. A history limit
  // of 0 is raised to 1 for the statistics and the hub.
  if (const auto& stats = tunnel->statistics()) {
    (void)stats->set_request_record_history_limit(std::max<std::size_t>(tuning.request_history_limit, 1));
  }
  if (state.hub) {
    state.hub->set_limit(std::max<std::size_t>(tuning.latency_history_limit, 1));
    // Trimming follows the new limit at once, so entries beyond a lowered limit do not stay until
    // the next one arrives.
    state.hub->trim_to_limit(state.hub->limit());
  }
  // Passing nullopt is as deliberate as passing a pair: it replaces limits set by an earlier
  // document that the new one no longer gives.
  if (limits) {
    (void)configure_health_check_concurrency(std::make_pair(limits->groups, limits->proxies_per_group));
  } else {
    (void)configure_health_check_concurrency(std::nullopt);
  }
}

}  // namespace

namespace {

Result<UpdateConfigRequest, ApiResponse> read_update_request(const ApiRequest& request) {
  auto root = read_json_body(request);
  if (!root) return unexpected(std::move(root).error());
  // A null body has to be refused before the read, because the result is dereferenced twice at the
  // end and the inner optional must hold a record.
  if (root->is_null()) {
    return unexpected(json_shape_error(Cursor(*root, Source::ValueTree).invalid_type("struct UpdateConfigRequest")));
  }
  auto read = config::json::read_section<UpdateConfigRequest>(Cursor(*root, Source::ValueTree));
  if (!read) return unexpected(json_shape_error(read.error()));
  return std::move(**read);
}

struct PutConfigsBody {
  std::optional<std::string> path;
  std::optional<std::string> payload;
};

Result<PutConfigsBody, ApiResponse> read_put_body(const ApiRequest& request) {
  auto root = read_json_body(request);
  if (!root) return unexpected(std::move(root).error());
  // Only the object form is accepted here, unlike the PATCH body, which may also be an array.
  if (!root->is_mapping()) {
    return unexpected(json_shape_error(Cursor(*root, Source::ValueTree).invalid_type("struct PutConfigsBody")));
  }
  PutConfigsBody body;
  static constexpr std::array<std::string_view, 2> kKeys = {"path", "payload"};
  Cursor c(*root, Source::ValueTree);
  // Unknown keys are skipped, again unlike PATCH. Neither key is required at this point;
  // put_configs refuses a body that has neither.
  ReadStatus st = c.read_record(
      "struct PutConfigsBody", kKeys,
      [&](std::size_t i, const Cursor& v) { return i == 0 ? v.opt_string(body.path) : v.opt_string(body.payload); },
      config::UnknownKeys::Skip);
  if (!st) return unexpected(json_shape_error(st.error()));
  return body;
}

}  // namespace

ApiResponse extract_update_body(std::string body) {
  // The request has no parsed tree, so read_json_body parses the text itself, and the extraction
  // runs without a server or any state.
  ApiRequest r;
  r.body = std::move(body);
  auto read = read_update_request(r);
  return read ? empty_reply(200) : std::move(read).error();
}

ApiResponse extract_put_body(std::string body) {
  ApiRequest r;
  r.body = std::move(body);
  auto read = read_put_body(r);
  return read ? empty_reply(200) : std::move(read).error();
}

// Works on a copy and commits late: request values are checked, the copy is edited under the edit
// lock and validated as a whole, TUN is applied, and only then do the running engine and the
// stored document change. A refusal before the TUN step leaves everything as it was.
Task<ApiResponse> update_configs(std::shared_ptr<const ApiState> state, ApiRequest& request) {
  auto read = read_update_request(request);
  if (!read) co_return std::move(read).error();
  const UpdateConfigRequest req = std::move(*read);

  // A. Checks before the edit lock.
  if (req.memory_valve) {
    co_return msg_err(400, "memory-valve was removed because in-process engine recycle increases iOS footprint");
  }
  std::optional<TunnelMode> mode;
  if (req.mode) {
    auto m = parse_tunnel_mode(*req.mode);
    // A bad mode or log level gets a 400 with an empty body, whereas a bad find-process-mode
    // carries a message.
    if (!m) co_return empty_reply(400);
    mode = *m;
  }
  std::optional<ParsedLogLevel> level;
  if (req.log_level) {
    auto l = parse_runtime_log_level(*req.log_level);
    if (!l) co_return empty_reply(400);
    level = *l;
  }
  std::optional<FindProcessMode> find_mode;
  if (req.find_process_mode) {
    auto f = config::parse_find_process_mode(req.find_process_mode);
    if (!f) co_return msg_err(400, f.error().to_string());
    find_mode = *f;
  }

  // B, C. The lock, then the two copies.
  auto guard = co_await state->shared->rebuild_lock->acquire();
  // The guard is held to the end of the coroutine, across every await below. The copies must be
  // taken after it is acquired, or a concurrent edit finished in between would be overwritten by
  // store_raw.
  if (!guard) co_return msg_err(503, EditLock::Cancelled::kText);
  // old_doc stays untouched as the reference for the TUN comparison, and only doc is edited.
  const config::RawConfig old_doc = state->shared->raw_copy();
  config::RawConfig doc = old_doc.clone();

  // D. The request, member by member.
  if (mode) doc.mode = std::string(to_string(*mode));
  // The parsed level's own name is stored, not the client's spelling.
  if (level) doc.log_level = std::string(level->name);
  if (req.tcp_concurrent) doc.tcp_concurrent = req.tcp_concurrent;
  if (req.unified_delay) doc.unified_delay = req.unified_delay;
  if (find_mode) doc.find_process_mode = std::string(find_process_name(*find_mode));
  if (req.dial_timeout_ms) doc.dial_timeout_ms = req.dial_timeout_ms;
  if (req.healthcheck) doc.healthcheck = merge_section(doc.healthcheck, *req.healthcheck);
  if (req.tcp) {
    doc.tcp = merge_section(doc.tcp, *req.tcp);
    // merge_section keeps keys the patch leaves out, so a stored poll budget would survive
    // switching the splice off. With a stored budget of 64 and a patch that only says "off", the
    // 64 is dropped here. A budget given in the same patch stays and goes on to validation.
    if (req.tcp->linux_direct_splice && *req.tcp->linux_direct_splice == "off" &&
        !req.tcp->linux_direct_splice_poll_budget_kib) {
      doc.tcp->linux_direct_splice_poll_budget_kib.reset();
    }
  }
  if (req.dns) {
    // No merge_section here: the patch type is narrower than the stored section, so its keys are
    // copied onto a clone of it.
    config::RawDns dns = doc.dns ? doc.dns->clone() : config::RawDns{};
    req.dns->apply_to(dns);
    doc.dns = std::move(dns);
  }
  if (req.diagnostics) {
    // The cast back to the base makes both arguments the same type, which the single template
    // parameter of merge_section requires.
    doc.diagnostics = merge_section(doc.diagnostics, static_cast<const config::RawDiagnosticsTuning&>(*req.diagnostics));
  }
  if (req.downloads) doc.downloads = merge_section(doc.downloads, *req.downloads);
  if (req.protocols) doc.protocols = merge_section(doc.protocols, *req.protocols);

  // A missing section is treated as an empty one, so a document without tun can be compared and
  // merged like any other.
  const config::RawTun old_tun = old_doc.tun ? old_doc.tun->clone() : config::RawTun{};
  const config::RawTun merged_tun = req.tun ? merge_section(old_doc.tun, *req.tun) : old_tun;
  const std::optional<std::string> new_interface = req.interface_name ? req.interface_name : old_doc.interface_name;
  // Compares results, not whether the request had a tun member: a patch that repeats the stored
  // values changes nothing and does not touch the device.
  const bool tun_changed = !(merged_tun == old_tun) || new_interface != old_doc.interface_name;
  // Storing only on a change also keeps a document that never had a tun section from gaining an
  // empty one.
  if (tun_changed) {
    doc.tun = merged_tun;
    doc.interface_name = new_interface;
  }

  // E. Checks on the edited copy.
  if (merged_tun.lwip_direct_egress != old_tun.lwip_direct_egress) co_return msg_err(409, kLwipRestart);
  // The whole edited document is parsed, not just the patch, so a value that is acceptable alone
  // but clashes with a stored one is caught here. The result is also what apply_tuning installs
  // later.
  auto tuning = config::parse_runtime_tuning(doc);
  if (!tuning) co_return msg_err(400, tuning.error().to_string());
  auto limits = config::parse_healthcheck_concurrency(doc.healthcheck);
  if (!limits) co_return msg_err(400, limits.error().to_string());

  // F. TUN.
  if (tun_changed) {
    // The step that can still fail runs before the ones that only set values. If it fails, mode,
    // log level, tuning and stored document all keep their old state.
    auto applied = co_await apply_tun_detached(state->tun, merged_tun.clone(), new_interface);
    if (!applied) co_return tun_apply_err(applied.error());
  }

  // G. The running engine.
  if (mode) {
    state->shared->tunnel.set_mode(*mode);
    log::info(kRoutesTarget, "Mode changed to {}", to_string(*mode));
  }
  if (level) {
    apply_runtime_log_level(level->code);
    log::info(kRoutesTarget, "Log level changed to {}", level->name);
  }
  // These setters run only for members the patch gave. Running settings it does not mention are
  // not reset from the document.
  if (req.tcp_concurrent) set_tcp_concurrent(*req.tcp_concurrent);
  if (req.unified_delay) set_unified_delay(*req.unified_delay);
  if (find_mode) set_find_process_mode(*find_mode);
  // Runs for every successful patch, even one without tuning keys, and then applies the values of
  // the stored document again.
  apply_tuning(*state, *tuning, *limits);
  if (tun_changed) log::info(kRoutesTarget, "Desktop TUN runtime configuration changed");

  // H, I.
  state->shared->store_raw(std::move(doc));
  co_return empty_reply(204);
}

// ---- PUT /configs -----------------------------------------------------------------------

namespace {

// The largest file PUT /configs reads.
constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// The top-level keys a PUT may change on the running engine. put_configs answers 409 for a change
// to any other key, so a key may be added only together with code that applies it. "dns" is
// absent: a PUT that alters it is refused, although PATCH can change seven of its values.
constexpr std::array<std::string_view, 17> kLiveKeys = {
    "mode", "log-level", "tcp-concurrent", "unified-delay", "dial-timeout-ms", "find-process-mode",
    "healthcheck", "diagnostics", "downloads", "protocols", "tcp", "tun", "interface-name",
    "proxies", "proxy-groups", "rules", "sub-rules"};

// Reads the configuration file of a PUT: opened without blocking on a
// FIFO or device, a regular file only, bounded in size. The error texts
// say what is wrong without quoting the file.
Result<std::string, std::string> read_config_file(const std::string& path) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
  // the descriptor out of child processes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return unexpected(IoError::from_errno(errno).to_string());
  // The open descriptor is examined, not the path, so the file checked is the same one that is
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::from_errno(errno).to_string());
  if (!S_ISREG(st.st_mode)) return unexpected(std::string("path is not a regular file"));
  // Refuses a large file before reading any of it. The number in the message is 16 * 1024 * 1024
  // written out, here and in the loop, and must follow kMaxConfigFileBytes.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileBytes) {
    return unexpected(std::string("file is larger than 16777216 bytes"));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing and is simply repeated.
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno).to_string());
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The size seen by fstat is only a snapshot, and a file can grow while it is read. This check
    // bounds the text to one buffer of 64 KiB beyond the limit.
    if (text.size() > kMaxConfigFileBytes) return unexpected(std::string("file is larger than 16777216 bytes"));
  }
  // check_utf8 gives a true result when the text is bad, so this is the failure branch.
  if (check_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

constexpr std::string_view kFileNotValid = "the file is not a valid configuration";

// A document error without the values it may quote: its path and place.
std::string unquoted_parse_error(const DocError& e) {
  std::string out(kFileNotValid);
  if (!e.path.empty()) out += " at " + e.path;
  if (e.mark.known()) out += fmt::format(" (line {} column {})", e.mark.line, e.mark.column);
  return out;
}

// A validation error of a file's document, naming the key but never its
// value: a file may be one the client could not read itself.
std::string unquoted_validation_error(std::string_view key) {
  std::string out = "config validation error: " + std::string(kFileNotValid);
  if (!key.empty()) out += " at " + std::string(key);
  return out;
}

// The key of a tuning or limits error: these texts start with it.
std::string_view leading_key(std::string_view text) { return text.substr(0, text.find(' ')); }

// The entry a rebuild error of `doc` is about, found from the name it
// quotes (proxies and groups), else its section; empty when unknown.
std::string key_of_build_error(const config::RawConfig& doc, std::string_view text) {
  // Recognizes errors by their wording, so it depends on the texts the rebuild produces. A
  // reworded error only makes the answer less precise. Groups are tested before proxies because
  // "proxy group " also begins with "proxy ", the prefix of the general proxy case at the end.
  if (doc.proxy_groups) {
    for (std::size_t i = 0; i < doc.proxy_groups->size(); ++i) {
      // The closing quote is part of the comparison, so a group named "a" does not match an error
      // about group "ab".
      if (text.starts_with("proxy group '" + (*doc.proxy_groups)[i].name + "'")) {
        return fmt::format("proxy-groups[{}]", i);
      }
    }
  }
  if (text.starts_with("proxy group ")) return "proxy-groups";
  if (doc.proxies) {
    std::map<std::string, std::size_t, std::less<>> first_index;
    for (std::size_t i = 0; i < doc.proxies->size(); ++i) {
      const auto& entry = (*doc.proxies)[i];
      auto it = entry.find("name");
      if (it == entry.end() || !it->second.is_string()) {
        // An entry without a text name cannot be quoted by an error, so a "proxy entry " text is
        // attributed to the first such entry.
        if (text.starts_with("proxy entry ")) return fmt::format("proxies[{}].name", i);
        continue;
      }
      const std::string& name = it->second.text();
      // A duplicate is reported at its second occurrence. With names a, b, a and an error about
      // 'a', index 0 is only recorded, and index 2 finds it there, giving "proxies[2].name".
      if (text == "duplicate proxy name '" + name + "'" && first_index.contains(name)) {
        return fmt::format("proxies[{}].name", i);
      }
      first_index.emplace(name, i);
      if (text.starts_with("proxy '" + name + "'")) return fmt::format("proxies[{}]", i);
    }
  }
  if (text.starts_with("proxy ") || text.starts_with("duplicate proxy ")) return "proxies";
  if (text.find("rule") != std::string_view::npos) return "rules";
  return "";
}

}  // namespace

// Replaces the whole running configuration. The text comes from a file or a base64 payload, is
// parsed and validated in full, and proxies and rules are rebuilt aside before the engine is
// touched. The refusals up to the TUN step therefore leave the old configuration running. Unlike
// PATCH, keys missing from the new document fall back to their defaults.
Task<ApiResponse> put_configs(std::shared_ptr<const ApiState> state, ApiRequest& request) {
  // Extraction: the query map, then the body.
  std::string query_error;
  auto query = parse_query(request.query, &query_error);
  if (!query) co_return text_reply(400, query_error);
  auto body = read_put_body(request);
  if (!body) co_return std::move(body).error();
  const std::optional<std::string> path = body->path;
  const std::optional<std::string> payload = body->payload;

  // 1, 2.
  const std::string* force_value = query->find("force");
  // Only the exact text "true" counts. The flag relaxes no check; it just adds a sentence to the
  // rebuild error below.
  const bool force = force_value != nullptr && *force_value == "true";
  std::string text;
  // When a body carries both members, the path wins and the payload is not looked at.
  const bool from_file = path.has_value();
  if (path) {
    auto job = [p = *path]() { return read_config_file(p); };
    // Starts out as an error because the value is assigned inside the try. An exception from the
    // blocking job then becomes a 400 like any other read failure.
    Result<std::string, std::string> read = unexpected(std::string());
    try {
      read = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
      read = unexpected(std::string(e.what()));
    }
    if (!read) co_return msg_err(400, read.error());
    text = std::move(*read);
  } else if (!payload) {
    co_return msg_err(400, "request body must contain 'path' or 'payload'");
  } else {
    auto decoded = decode_base64_strict(*payload);
    if (!decoded) co_return msg_err(400, "payload is not valid base64");
    // The file branch has had the same check in read_config_file, so from here on text is valid
    // UTF-8 in both cases.
    if (check_utf8(*decoded)) co_return msg_err(400, "payload is not valid UTF-8");
    text = std::move(*decoded);
  }

  // 3, 4, 5.
  const LwipDirectEgress probe = raw_lwip_direct_egress_input(text);
  // The probe depends on the text alone and needs no lock. The running value must be read after
  // the lock is held, so that no other edit can change it before this one is stored.
  auto guard = co_await state->shared->rebuild_lock->acquire();
  if (!guard) co_return msg_err(503, EditLock::Cancelled::kText);
  // An unreadable probe is let through so that the full parse can report the error in detail. The
  // typed comparison further down makes up for the skipped check.
  if (probe != LwipDirectEgress::Unreadable) {
    LwipDirectEgress current;
    {
      std::shared_lock lock(state->shared->raw_lock);
      current = lwip_state_of(state->shared->raw);
    }
    // Unset and False are different states: if the running document says false and the new one
    // omits the key, the answer is 409.
    if (current != probe) co_return msg_err(409, kLwipRestart);
  }

  // 6 to 11.
  if (auto stream = yaml::parse(text); stream && stream->is_null() && stream->text().empty() && !stream->has_tag()) {
    // An untagged null with no text means nothing was written, for example in an empty payload,
    // and gets a message of its own.
    co_return msg_err(400, "config parse error: the text holds no YAML document");
  }
  auto parsed = config::RawConfig::deserialize_text(text);
  if (!parsed) {
    co_return msg_err(400, "config parse error: " +
                               (from_file ? unquoted_parse_error(parsed.error()) : parsed.error().to_string()));
  }
  config::RawConfig next = std::move(*parsed);
  // A document without a mode means "rule". The message lists the allowed modes without quoting
  // the value, so files and payloads can share it.
  auto mode = parse_tunnel_mode(next.mode.value_or("rule"));
  if (!mode) co_return msg_err(400, "config validation error: mode must be one of rule, global, or direct");
  // A file's values are never quoted back; a payload's are the client's own.
  auto validation_error = [from_file](std::string_view key, const std::string& text) {
    return msg_err(400, from_file ? unquoted_validation_error(key) : "config validation error: " + text);
  };
  // All values are parsed before the first change and kept for the final steps, so nothing there
  // has to be parsed again and could fail halfway through the switch.
  auto level = parse_runtime_log_level(next.log_level.value_or("info"));
  if (!level) co_return validation_error("log-level", level.error());
  auto find_mode = config::parse_find_process_mode(next.find_process_mode);
  if (!find_mode) co_return validation_error("find-process-mode", find_mode.error().to_string());
  auto limits = config::parse_healthcheck_concurrency(next.healthcheck);
  // leading_key returns a view into the temporary string, which lives only to the end of this
  // statement, so the key cannot be stored for later as a view. A text without a space is taken
  // whole as the key.
  if (!limits) co_return validation_error(leading_key(limits.error().to_string()), limits.error().to_string());
  auto tuning = config::parse_runtime_tuning(next);
  if (!tuning) co_return validation_error(leading_key(tuning.error().to_string()), tuning.error().to_string());

  // 12 to 14.
  const config::RawConfig current = state->shared->raw_copy();
  // Repeats the earlier comparison on the typed document, for texts whose probe was unreadable but
  // which did deserialize.
  if (lwip_state_of(current) != lwip_state_of(next)) co_return msg_err(409, kLwipRestart);
  std::vector<std::string> restart;
  for (auto& key : changed_top_level_config_keys(current, next)) {
    // Collects every offending key instead of stopping at the first. A document that changes
    // "mode", "port" and "dns" is refused with "dns, port", in sorted order, and not even its mode
    // is applied.
    if (std::find(kLiveKeys.begin(), kLiveKeys.end(), key) == kLiveKeys.end()) restart.push_back(std::move(key));
  }
  if (!restart.empty()) {
    std::string joined;
    for (const auto& k : restart) {
      if (!joined.empty()) joined += ", ";
      joined += k;
    }
    co_return msg_err(409, "runtime reload cannot apply restart-required settings: " + joined);
  }

  // 15, 16: the running selector store and proxy providers are kept, as
  // every other rebuild of the running engine keeps them.
  if (next.proxies) co_await config::preresolve_ech_with_timeout(tuning->dns_query_timeout, *next.proxies);
  Result<config::RebuildOutput, ChainError> rebuilt = unexpected(ChainError("rebuild did not run"));
  try {
    // The rebuild gets a clone because next is still needed for locating errors, for the TUN
    // comparison and for storing.
    rebuilt = co_await rebuild_from_document(state->shared, next.clone(), *tuning);
  } catch (const std::exception& e) {
    rebuilt = unexpected(ChainError(std::string("config rebuild task failed: ") + e.what()));
  }
  if (!rebuilt) {
    const std::string text = rebuilt.error().to_string();
    co_return msg_err(400, (from_file ? unquoted_validation_error(key_of_build_error(next, text))
                                      : "config validation error: " + text) +
                               (force ? "; force=true does not bypass semantic validation" : ""));
  }

  // 17.
  const config::RawTun old_tun = current.tun ? current.tun->clone() : config::RawTun{};
  const config::RawTun new_tun = next.tun ? next.tun->clone() : config::RawTun{};
  // The same rule as in PATCH: a missing section equals an empty one, and the device is left alone
  // when neither the section nor the interface name differs.
  if (!(old_tun == new_tun) || current.interface_name != next.interface_name) {
    auto applied = co_await apply_tun_detached(state->tun, new_tun.clone(), next.interface_name);
    if (!applied) co_return tun_apply_err(applied.error());
  }

  // 18 to 26.
  const auto& tunnel = state->shared->tunnel;
  if (const auto& stats = tunnel->statistics()) {
    // The count has to be taken before the connections are closed, as it is meant for the warning.
    // With no live connections nothing is logged.
    const std::size_t live = stats->active_connection_count();
    stats->close_all_connections();
    if (live > 0) {
      log::emit(log::Level::Warn, kRoutesTarget, "connections force-closed after reload drain timeout",
                {log::field("connections_dropped", live)});
    }
  }
  // proxies and rules are moved out of rebuilt, so it must not be read after these two lines.
  tunnel.update_proxies(to_proxy_map(std::move(rebuilt->proxies)));
  tunnel.update_rules(std::move(rebuilt->rules));
  tunnel.set_mode(*mode);
  apply_runtime_log_level(level->code);
  // Set without asking whether the key was given: an absent one resets the running value to its
  // default, where PATCH would leave it alone.
  set_tcp_concurrent(next.tcp_concurrent.value_or(false));
  set_unified_delay(next.unified_delay.value_or(true));
  set_find_process_mode(*find_mode);
  apply_tuning(*state, *tuning, *limits);
  // Comes last because next is moved away here and the lines above still read it. The edit lock is
  // still held, so edits that wait for it start from this document.
  state->shared->store_raw(std::move(next));
  co_return empty_reply(204);
}

// ---- POST /api/config/save --------------------------------------------------------------

Task<ApiResponse> save_config(std::shared_ptr<const ApiState> state) {
  // Takes no edit lock. PATCH and PUT store their result only at the end, so an edit still in
  // progress is not part of what is saved.
  const config::RawConfig doc = state->shared->raw_copy();
  // doc lives in this coroutine's frame and therefore stays valid until the awaited save has
  // finished.
  auto saved = co_await config::save_raw_config_async(state->shared->config_path, doc);
  if (!saved) co_return text_reply(500, saved.error().to_string());
  co_return json_reply(200, R"({"message":"config saved"})");
}

}  // namespace quarn::api
