#!/usr/bin/env bash
# The WireGuard figures that need peers (run by wireguard_bench, as root):
#   - iperf3 through SOCKS5 (proxychains4) -> quarncore -> wireguard-go, as a
#     ratio to iperf3 between two wireguard-go instances over a veth pair
#     measured in the same run; with -w 64K (the netstack's ring size) and
#     without, upload and download
#   - the first-byte time of a fresh dial through the tunnel (the first one
#     builds the session and its handshake; later ones reuse it), against a
#     DIRECT dial through the same engine
# Everything runs in a network namespace of its own (and a second one for
# the far wireguard-go of the baseline); all traffic stays on loopback and
# on the namespaces' own links.
#
#   wireguard_peers.sh <quarncore> [seconds per figure, default 5]
set -euo pipefail
# shellcheck source=bench/wireguard_common.sh
. "$(dirname "$0")/wireguard_common.sh"

wg_bench_enter_netns "$0" "$@"
shift
quarncore=$1
secs=${2:-5}

for tool in wireguard-go wg iperf3 proxychains4 python3 ip "$quarncore"; do
  command -v "$tool" > /dev/null || { echo "wireguard_peers.sh: $tool is missing (make deps-bench)" >&2; exit 1; }
done

wg_bench_setup quarn-wg-bench
far=qwgb-$id  # the baseline's far namespace

# Waits until a TCP port listens in this namespace (or the far one, with $2).
wait_port() {
  local port=$1 ns=${2:-}
  for _ in $(seq 1 1500); do
    if [ -n "$ns" ]; then
      ip netns exec "$ns" ss -Hltn "sport = :$port" | grep -q . && return 0
    else
      ss -Hltn "sport = :$port" | grep -q . && return 0
    fi
    sleep 0.01
  done
  echo "wireguard_peers.sh: nothing listens on port $port" >&2
  exit 1
}
# Waits until a network interface exists.
wait_link() {
  local name=$1 ns=${2:-}
  for _ in $(seq 1 1500); do
    if [ -n "$ns" ]; then ip netns exec "$ns" ip link show "$name" > /dev/null 2>&1 && return 0
    else ip link show "$name" > /dev/null 2>&1 && return 0; fi
    sleep 0.01
  done
  echo "wireguard_peers.sh: interface $name did not come up" >&2
  exit 1
}

for k in engine go near farend; do key "$k"; done

# The engine's wireguard-go peer: 10.99.0.1 on 127.0.0.1:51820.
wireguard-go -f "wqe$id" > "$work/wqe.log" 2>&1 &
pids+=($!)
wait_link "wqe$id"
wg set "wqe$id" private-key "$work/go.key" listen-port 51820 peer "$(cat "$work/engine.pub")" allowed-ips 10.99.0.2/32
ip addr add 10.99.0.1/24 dev "wqe$id"
ip link set "wqe$id" up

# The baseline: wireguard-go here (10.98.0.1) and in the far namespace
# (10.98.0.2), over veth 10.97.0.1 <-> 10.97.0.2.
ip netns add "$far"
ip netns exec "$far" ip link set lo up
ip link add "vqa$id" type veth peer name "vqb$id" netns "$far"
ip addr add 10.97.0.1/24 dev "vqa$id"
ip link set "vqa$id" up
ip netns exec "$far" ip addr add 10.97.0.2/24 dev "vqb$id"
ip netns exec "$far" ip link set "vqb$id" up
wireguard-go -f "wqa$id" > "$work/wqa.log" 2>&1 &
pids+=($!)
ip netns exec "$far" wireguard-go -f "wqb$id" > "$work/wqb.log" 2>&1 &
pids+=($!)
wait_link "wqa$id"
wait_link "wqb$id" "$far"
wg set "wqa$id" private-key "$work/near.key" listen-port 51830 \
  peer "$(cat "$work/farend.pub")" allowed-ips 10.98.0.2/32 endpoint 10.97.0.2:51831
ip netns exec "$far" wg set "wqb$id" private-key "$work/farend.key" listen-port 51831 \
  peer "$(cat "$work/near.pub")" allowed-ips 10.98.0.1/32 endpoint 10.97.0.1:51830
ip addr add 10.98.0.1/24 dev "wqa$id"
ip link set "wqa$id" up
ip netns exec "$far" ip addr add 10.98.0.2/24 dev "wqb$id"
ip netns exec "$far" ip link set "wqb$id" up

# iperf3 behind each path.
iperf3 -s -B 10.99.0.1 -p 5201 > "$work/iperf-engine.log" 2>&1 &
pids+=($!)
ip netns exec "$far" iperf3 -s -B 10.98.0.2 -p 5201 > "$work/iperf-far.log" 2>&1 &
pids+=($!)
wait_port 5201
wait_port 5201 "$far"

# The engine: SOCKS5 on 7890 through WireGuard, on 7891 DIRECT.
wg_bench_engine_home
cat > "$work/config.yaml" << EOF
log-level: warning
proxies:
  - {name: wg, type: wireguard, private-key: '$(cat "$work/engine.key")', server: 127.0.0.1, port: 51820,
     public-key: '$(cat "$work/go.pub")', ip: 10.99.0.2, mtu: 1420}
listeners:
  - {name: via-wg, type: mixed, listen: 127.0.0.1, port: 7890}
  - {name: direct, type: mixed, listen: 127.0.0.1, port: 7891}
rules:
  - IN-PORT,7890,wg
  - MATCH,DIRECT
EOF
(cd "$work" && HOME="$work/home" exec "$quarncore" -f config.yaml > "$work/engine.log" 2>&1) &
pids+=($!)
wait_port 7890
wait_port 7891

# The first-byte times, before any other traffic builds the session: a
# server on each side answers one byte at accept.
first_bytes=$(python3 - << 'EOF'
import socket, struct, threading, time

def serve(host, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    def run():
        while True:
            c, _ = s.accept()
            c.sendall(b"!")
            c.close()
    threading.Thread(target=run, daemon=True).start()

def first_byte(socks_port, host, port):
    start = time.perf_counter()
    c = socket.create_connection(("127.0.0.1", socks_port), timeout=10)
    c.sendall(b"\x05\x01\x00")
    assert c.recv(2) == b"\x05\x00"
    c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port))
    reply = b""
    while len(reply) < 10:
        reply += c.recv(10 - len(reply))
    assert reply[1] == 0, reply
    assert c.recv(1) == b"!"
    took = time.perf_counter() - start
    c.close()
    return took * 1000

serve("10.99.0.1", 7001)
serve("127.0.0.1", 7002)
fresh = first_byte(7890, "10.99.0.1", 7001)
warm = sorted(first_byte(7890, "10.99.0.1", 7001) for _ in range(20))[10]
direct = sorted(first_byte(7891, "127.0.0.1", 7002) for _ in range(20))[10]
print(f"{fresh:.2f} {warm:.2f} {direct:.2f}")
EOF
)
read -r fresh warm direct <<< "$first_bytes"

# Received bits per second of one iperf3 run: <engine|baseline> <iperf3 args...>
iperf_bps() {
  local via=$1
  shift
  local out=$work/iperf-run.json
  if [ "$via" = engine ]; then
    proxychains4 -q -f "$work/proxychains.conf" iperf3 -c 10.99.0.1 -p 5201 -t "$secs" -J "$@" > "$out" 2> /dev/null || true
  else
    iperf3 -c 10.98.0.2 -p 5201 -t "$secs" -J "$@" > "$out" 2> /dev/null || true
  fi
  iperf_json_bps "$out"
}
mbit() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / 1e6:9.1f}")' "$1"; }

echo "== WireGuard: SOCKS5 -> quarncore -> wireguard-go against wireguard-go <-> wireguard-go over veth"
echo "   (nproc $(nproc), load $(cut -d' ' -f1 /proc/loadavg), ${secs}s per figure)"
printf '%-26s %12s %12s %8s\n' measurement "veth Mbit/s" "engine Mbit/s" ratio
for shape in "upload|" "download|-R" "upload -w 64K|-w 64K" "download -w 64K|-w 64K -R"; do
  label=${shape%%|*}
  args=${shape#*|}
  # shellcheck disable=SC2086
  base=$(iperf_bps baseline $args)
  # shellcheck disable=SC2086
  engine=$(iperf_bps engine $args)
  printf '%-26s %12s %12s %8s\n' "$label" "$(mbit "$base")" "$(mbit "$engine")" "$(ratio "$engine" "$base")"
done
echo "== first byte of a dial through SOCKS5 (ms): fresh session $fresh, session up (median of 20) $warm," \
  "DIRECT (median of 20) $direct; ratio to DIRECT: fresh $(ratio "$fresh" "$direct"), up $(ratio "$warm" "$direct")"
