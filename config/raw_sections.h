#pragma once
// The DNS, TUN, sniffer and tuning sections of the configuration document,
// and the values of the top-level `hosts` map. Each section record has
//
//   static ReadResult<T> deserialize(const Cursor&);  // both reading paths
//   yaml::Node serialize() const;                     // the section as a mapping
//   bool operator==(const T&) const;                  // field by field
//   copyable, and `T clone() const` for a deep copy where it matters
//
// `RawConfig` (config/raw_config.h) uses nothing else of them.

#include "config/raw_dns.h"      // RawDns, RawFallbackFilter, RawNspValue, HostsValue
#include "config/raw_sniffer.h"  // RawSniffer, RawSniffProtocol
#include "config/raw_tun.h"      // RawTun, RawTunGso
#include "config/raw_tuning.h"   // RawConnLimit, RawHealthCheckConcurrency, RawTcpTuning,
                                 // RawDiagnosticsTuning, RawDownloadTuning,
                                 // RawResourceTuning, RawProtocolTuning
