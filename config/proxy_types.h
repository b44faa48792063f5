#pragma once
// The registry of outbound types built from `proxies` entries. Each type
// registers, from its own file, the entry's `type` word, the adapter type it
// builds, what the type can do (ProxyCapabilities) and its builder, which
// reads the entry and builds the outbound. `parse_proxy` looks the entry's
// type up here; the configuration build asks it what a chained outbound can
// carry.
//
// The built-in types are registered by an explicit list (proxy_types.cpp),
// not by static objects in their files: a static library only links the
// objects something refers to, so a self-registering file would silently
// drop out of the build. Adding a type means: its own files, its CMake
// lines and one line in that list. Tests add their own types with `add`.

#include <memory>
#include <string>
#include <string_view>

#include "common/proxy.h"
#include "config/proxy_options.h"
#include "proxy/capabilities.h"

namespace quarn::config {

using AdapterResult = ParseResult<std::shared_ptr<ProxyAdapter>>;
// Reads one entry (its name and the whole entry) and builds the outbound;
// the failure is the text reported against the entry.
using ProxyBuildFn = AdapterResult (*)(const std::string& name, const ProxyEntry& entry);

struct ProxyType {
  std::string_view name;  // the entry's `type`, matched exactly
  AdapterType adapter_type = AdapterType::Direct;
  ProxyCapabilities capabilities;
  // Null for a type this build knows but cannot build yet: its entries fail
  // with "proxy type '<name>' is not available yet".
  ProxyBuildFn build = nullptr;
};

class ProxyTypeRegistry {
 public:
  ProxyTypeRegistry();
  ~ProxyTypeRegistry();
  ProxyTypeRegistry(const ProxyTypeRegistry&) = delete;
  ProxyTypeRegistry& operator=(const ProxyTypeRegistry&) = delete;

  // Adds a type; false (and nothing changes) when its name is already
  // registered. Safe while other threads look types up.
  bool add(const ProxyType& type);
  // The registered type; the pointer stays valid for the registry's life.
  const ProxyType* find(std::string_view name) const;
  // The first type registered with this adapter type.
  const ProxyType* find(AdapterType type) const;
  // The capabilities of an adapter type; none for types built elsewhere
  // (groups, REJECT) or not registered.
  ProxyCapabilities capabilities(AdapterType type) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide registry, holding every built-in type.
ProxyTypeRegistry& proxy_types();

}  // namespace quarn::config
