#!/usr/bin/env bash
# TCP inside WireGuard on a lossy path (run by wireguard_bench, as root):
# iperf3 downloads and uploads through SOCKS5 (proxychains4) -> quarncore ->
# its WireGuard outbound -> wireguard-go, across a link with 20 ms of delay
# and 0.1 %, 1 % and 3 % loss each way, as ratios to kernel TCP over the same
# link in the same run. The link is a veth pair with netem where the kernel has netem,
# else bench/lossy_link.py (two TUN devices joined by a user-space relay that
# delays and drops the same way, seeded). In a download the far side's
# kernel sends on both paths, once with Reno (every loss costs it a window
# halving, so how fast the receiver reports and fills holes shows), once with
# CUBIC and once with the system's default congestion control (BBR here); in
# an upload the engine's netstack sends, against the kernel sending with each
# of them. The loss of a run is set on the link between runs. On the
# user-space link both transfers of a row meet the same drops, packet for
# packet: a figure at 1 % rests on a few dozen losses, and how early they
# come decides much of it.
#
#   wireguard_lossy.sh <quarncore> [seconds per figure, default 10] [loss rates, default "0.001 0.01 0.03"]
set -euo pipefail
# shellcheck source=bench/wireguard_common.sh
. "$(dirname "$0")/wireguard_common.sh"

wg_bench_enter_netns "$0" "$@"
shift
quarncore=$1
secs=${2:-10}
read -r -a losses <<< "${3:-0.001 0.01 0.03}"
delay_ms=20
loss=${losses[0]}
here=$(cd "$(dirname "$0")" && pwd)

for tool in wireguard-go wg iperf3 proxychains4 python3 ip tc "$quarncore"; do
  command -v "$tool" > /dev/null || { echo "wireguard_lossy.sh: $tool is missing (make deps-bench)" >&2; exit 1; }
done

wg_bench_setup quarn-wg-lossy
far=qwgl-$id
ip netns add "$far"
ip netns exec "$far" ip link set lo up

wait_for() {  # <what> <command...>: polls the command for up to 15 s
  local what=$1
  shift
  for _ in $(seq 1 1500); do
    "$@" > /dev/null 2>&1 && return 0
    sleep 0.01
  done
  echo "wireguard_lossy.sh: $what did not come up" >&2
  exit 1
}

# The link: near 10.96.0.1, far 10.96.0.2.
near_if=lkn$id
far_if=lkf$id
ip link add "$near_if" type veth peer name "$far_if" netns "$far"
percent() { python3 -c "print($1 * 100)"; }
if tc qdisc add dev "$near_if" root netem delay "${delay_ms}ms" loss "$(percent "$loss")%" 2> /dev/null &&
  ip netns exec "$far" tc qdisc add dev "$far_if" root netem delay "${delay_ms}ms" loss "$(percent "$loss")%"; then
  link="veth + netem"
  set_loss() {
    tc qdisc change dev "$near_if" root netem delay "${delay_ms}ms" loss "$(percent "$1")%"
    ip netns exec "$far" tc qdisc change dev "$far_if" root netem delay "${delay_ms}ms" loss "$(percent "$1")%"
  }
  same_drops() { :; }
else
  ip link del "$near_if"
  /usr/bin/python3 "$here/lossy_link.py" "$near_if" "$far" "$far_if" "$delay_ms" "$loss" 63 "$work/link.ctl" \
    > "$work/link.log" 2>&1 &
  pids+=($!)
  wait_for "the user-space link" grep -q ready "$work/link.log"
  link="TUN pair + user-space relay (no netem in this kernel)"
  set_loss() {  # the relay takes the new rate from its control file and confirms it in its log
    echo "$1" > "$work/link.ctl.new" && mv "$work/link.ctl.new" "$work/link.ctl"
    wait_for "the link's loss $1" grep -qx "loss $1" "$work/link.log"
  }
  tag=0
  same_drops() {  # <rate> <seed>: the drops start over from the seed
    tag=$((tag + 1))
    echo "$1 $2 $tag" > "$work/link.ctl.new" && mv "$work/link.ctl.new" "$work/link.ctl"
    wait_for "the link's reseed" grep -qx "loss $1 $2 $tag" "$work/link.log"
  }
fi
ip addr add 10.96.0.1/24 dev "$near_if"
ip link set "$near_if" up
ip netns exec "$far" ip addr add 10.96.0.2/24 dev "$far_if"
ip netns exec "$far" ip link set "$far_if" up

key engine
key go

# wireguard-go in the far namespace: 10.99.0.1, listening on 10.96.0.2:51820.
ip netns exec "$far" wireguard-go -f "wql$id" > "$work/wg.log" 2>&1 &
pids+=($!)
wait_for "wireguard-go" ip netns exec "$far" ip link show "wql$id"
ip netns exec "$far" wg set "wql$id" private-key "$work/go.key" listen-port 51820 \
  peer "$(cat "$work/engine.pub")" allowed-ips 10.99.0.2/32
ip netns exec "$far" ip addr add 10.99.0.1/24 dev "wql$id"
ip netns exec "$far" ip link set "wql$id" up

# One iperf3 server behind both paths.
ip netns exec "$far" iperf3 -s -p 5201 > "$work/iperf.log" 2>&1 &
pids+=($!)
wait_for "iperf3" bash -c "ip netns exec '$far' ss -Hltn 'sport = :5201' | grep -q ."

wg_bench_engine_home
cat > "$work/config.yaml" << EOF
log-level: warning
proxies:
  - {name: wg, type: wireguard, private-key: '$(cat "$work/engine.key")', server: 10.96.0.2, port: 51820,
     public-key: '$(cat "$work/go.pub")', ip: 10.99.0.2, mtu: 1420}
listeners:
  - {name: via-wg, type: mixed, listen: 127.0.0.1, port: 7890}
rules:
  - MATCH,wg
EOF
(cd "$work" && HOME="$work/home" exec "$quarncore" -f config.yaml > "$work/engine.log" 2>&1) &
pids+=($!)
wait_for "quarncore" bash -c "ss -Hltn 'sport = :7890' | grep -q ."

# Received bits per second of one run: <engine|kernel> <congestion control> [-R]
iperf_bps() {
  local via=$1 cc=$2 out=$work/iperf-run.json
  shift 2
  if [ "$via" = engine ]; then
    proxychains4 -q -f "$work/proxychains.conf" iperf3 -c 10.99.0.1 -p 5201 -C "$cc" -t "$secs" -J "$@" > "$out" 2> /dev/null || true
  else
    iperf3 -c 10.96.0.2 -p 5201 -C "$cc" -t "$secs" -J "$@" > "$out" 2> /dev/null || true
  fi
  iperf_json_bps "$out"
}
mbyte() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / 8e6:9.2f}")' "$1"; }

default_cc=$(ip netns exec "$far" sysctl -n net.ipv4.tcp_congestion_control)
echo "== WireGuard on a lossy path: SOCKS5 -> quarncore -> wireguard-go, against kernel TCP"
echo "   (${delay_ms} ms delay each way; $link;" \
  "nproc $(nproc), load $(cut -d' ' -f1 /proc/loadavg), ${secs}s per figure)"
echo "   In a download the kernel sends on both paths; in an upload the engine sends through the tunnel" \
  "and the kernel, with the named algorithm, over the bare link."
printf '%-8s %-34s %12s %12s %8s\n' loss "direction, kernel sender's algorithm" "kernel MB/s" "engine MB/s" ratio
ccs=(reno cubic)
case "$default_cc" in reno | cubic) ;; *) ccs+=("$default_cc") ;; esac
row=0
for rate in "${losses[@]}"; do
  set_loss "$rate"
  for shape in "download|-R" "upload|"; do
    for cc in "${ccs[@]}"; do
      label="${shape%%|*}, $cc"
      [ "$cc" = "$default_cc" ] && label="$label (default)"
      row=$((row + 1))
      same_drops "$rate" $((1000 * row))
      # shellcheck disable=SC2086
      base=$(iperf_bps kernel "$cc" ${shape#*|})
      same_drops "$rate" $((1000 * row))
      # shellcheck disable=SC2086
      engine=$(iperf_bps engine "$cc" ${shape#*|})
      printf '%-8s %-34s %12s %12s %8s\n' "$(percent "$rate") %" "$label" "$(mbyte "$base")" "$(mbyte "$engine")" \
        "$(ratio "$engine" "$base")"
    done
  done
done
