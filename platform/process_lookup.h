#pragma once
// Process lookup by socket on Linux: which local process owns the client
// socket of a connection.
//
// find_process runs in three stages:
//
//   1. The local-source gate: connections whose source is not an address of
//      this machine (loopback, the TUN device's own addresses, an interface
//      address from getifaddrs, re-read at most once a second) stop here.
//   2. The socket table: one NETLINK_SOCK_DIAG dump per network (IPv4 and
//      IPv6 sockets of TCP or UDP) gives every socket's addresses, owner uid
//      and inode. The dump is kept as a SocketSnapshot for 200 ms and shared
//      by all lookups of that network; a cached snapshot that misses is
//      rebuilt once (common/process.h).
//   3. The owner: the process holding the inode is found through the
//      "socket:[inode]" links in /proc/<pid>/fd (see find_socket_owner_pid),
//      and its identity read from /proc/<pid>/exe (owner_to_process_info).
//
// Where only the owner's uid of one TCP connection is wanted (the
// controller's check of its clients), tcp_socket_owner asks the kernel for
// exactly that socket: one filtered sock_diag request, no dump, no /proc.
//
// When the netlink dump cannot be made (no sock_diag support for the
// protocol, a malformed reply), the lookup reads /proc/net/{tcp,udp}{,6}
// instead (find_process_procfs).
//
// Cost: a burst of lookups within 200 ms pays for one dump per network
// (plus at most one forced rebuild per lookup whose cached answer misses).
// /proc is not walked per lookup: socket inodes met while walking are
// remembered with their pid and descriptor for 2 s (a remembered entry is
// checked with one readlink before it is trusted), the last 8 owners found
// are searched before any walk, and a walk stops at the first process
// holding the inode, visiting processes of the socket's uid before the
// others. Identities are cached per (pid, uid) for 200 ms.
//
// Everything here blocks (system calls, mutexes): call it on the blocking
// pool (common/blocking.h), never on an event-loop thread. All functions are
// safe to call from many threads at once and never throw for bad system
// input: malformed replies, odd /proc contents and processes that exit
// mid-lookup give an error value or nothing found.
//
// The "responsible path" of a process (the application a helper runs on
// behalf of) has no Linux counterpart; it is always empty here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/metadata.h"
#include "common/net.h"
#include "common/process.h"
#include "common/result.h"

namespace quarn::platform {

// The owning process of the socket whose own address is `local` (and whose
// peer is `remote`, when known), or nothing. Both addresses may be
// IPv4-mapped IPv6 forms. Exact matches only for TCP; for UDP an unconnected
// socket bound to `local`, or to the wildcard address on its port, also
// answers.
std::optional<ProcessInfo> find_process(Network network, const SocketAddr& local,
                                        const std::optional<SocketAddr>& remote);

// ---- One TCP socket's owner ------------------------------------------------------

// What the kernel tells of one TCP socket.
struct TcpSocketOwner {
  // The uid owning the socket; nothing when no process holds a socket of
  // that address pair (none exists, or it is in TIME_WAIT or orphaned).
  std::optional<std::uint32_t> uid;
  bool operator==(const TcpSocketOwner&) const = default;
};

// The owner of the TCP socket whose own address is `local` and whose peer
// is `remote` (IPv4-mapped forms allowed), by one sock_diag request for that
// exact socket (no dump: the address pair and no cookie). The kernel answers
// such a request within the send itself, so the answer is read from a
// non-blocking socket without waiting: the call makes four system calls
// and may run on an event-loop thread. Fails when the answer is not there
// at once or the kernel refuses the request (a kernel without TCP
// sock_diag); find_process on the blocking pool is the way then.
Result<TcpSocketOwner, std::string> tcp_socket_owner(const SocketAddr& local, const SocketAddr& remote);

// The reply to a request of sequence `seq` for the socket `local` to
// `remote`, from one receive buffer: nothing while it holds no message of
// that request. A "no such socket" error, a socket without an owning
// process and a record of another socket (the listener the kernel's
// look-up falls back to once a connection is gone) all give an owner
// without uid. Fails on a malformed reply and on any other error.
Result<std::optional<TcpSocketOwner>, std::string> parse_tcp_socket_owner_reply(ConstByteSpan data, std::uint32_t seq,
                                                                               const SocketAddr& local,
                                                                               const SocketAddr& remote);

// ---- Socket tables ------------------------------------------------------------

// One socket of a kernel socket table.
struct SocketRecord {
  SocketAddr local;
  SocketAddr remote;
  process_lookup::SocketRef socket;
  // An IPv6 socket that also takes IPv4 (not IPV6_V6ONLY).
  bool dual_stack = false;
};

// One receive buffer of a sock_diag dump: the records are appended to `out`
// (sockets without an inode, such as TIME_WAIT entries, are skipped);
// returns true once the dump's end has been seen. Messages of another
// sequence number are ignored. Fails on truncated or inconsistent messages
// and on an error reply ("sock_diag dump failed: <system text>").
Result<bool, std::string> parse_sock_diag_reply(ConstByteSpan data, std::uint32_t seq,
                                                std::vector<SocketRecord>& out);

// The sockets of one network and address family (AF_INET or AF_INET6) by a
// NETLINK_SOCK_DIAG dump.
Result<std::vector<SocketRecord>, std::string> sock_diag_dump(Network network, int family);

// IPv4 then IPv6 sockets of the network as a snapshot. IPv6 counts as absent
// when the kernel has no IPv6.
Result<process_lookup::SocketSnapshot, std::string> build_socket_snapshot(Network network);

// The rows of /proc/net/tcp, tcp6, udp or udp6 (`ipv6` for the *6 tables).
// The header line is skipped; a row that cannot be read fails the table.
Result<std::vector<SocketRecord>, std::string> parse_proc_net_table(std::string_view text, bool ipv6);

// The slow path used when sock_diag fails: reads the /proc/net tables of the
// network and classifies every socket like the snapshot search does: the
// first exact match answers at once; otherwise (UDP only) the first
// candidate, a socket bound to `local` without a peer preferred over a
// wildcard-bound one.
std::optional<ProcessInfo> find_process_procfs(Network network, const SocketAddr& local,
                                               const std::optional<SocketAddr>& remote);

// ---- Owners -------------------------------------------------------------------

// The process holding the socket with this inode open, or nothing (no
// process visible to us has it). `uid` is the socket's owner: processes of
// that user are searched first.
std::optional<std::int32_t> find_socket_owner_pid(std::uint64_t inode, std::uint32_t uid);

// The target of /proc/<pid>/exe (at most 4094 bytes, valid UTF-8; a
// " (deleted)" mark of a replaced executable is dropped), or the error text.
Result<std::string, std::string> process_exe_path(std::int32_t pid);

// Name, path and responsible path of a process, uncached; no uid. Ids below
// 1 give empty texts.
ProcessInfo resolve_process_info(std::int32_t pid);

// The identity of a socket owner through the process-wide 200 ms cache; the
// uid is always set. pid 0 (owner process unknown) gives empty texts.
ProcessInfo owner_to_process_info(std::int32_t pid, std::uint32_t uid);

namespace unix_local_addresses {

// The IPv4 and IPv6 addresses of this machine's interfaces, or nothing
// when getifaddrs fails.
std::optional<process_lookup::unix_local_addresses::AddressSet> query();

}  // namespace unix_local_addresses

}  // namespace quarn::platform
