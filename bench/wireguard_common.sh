# Shared by the WireGuard bench scripts (sourced): each runs as root in a
# network namespace of its own, keeps its files in one work folder and ends
# every process it started and the far namespace ($far) on exit.

# Runs the calling script again in a fresh network namespace unless it is
# already there: wg_bench_enter_netns <script name> "$@"
wg_bench_enter_netns() {
  local script=$1
  shift
  if [ "${1:-}" != --in-netns ]; then
    [ "$(id -u)" = 0 ] || { echo "$(basename "$script"): needs root (network namespaces)" >&2; exit 1; }
    exec unshare --net -- bash "$script" --in-netns "$@"
  fi
}

# The work folder, the list of started processes and the clean-up on exit:
# wg_bench_setup <work folder prefix>
wg_bench_setup() {
  id=$$
  work=$(mktemp -d "/tmp/$1-$id.XXXXXX")
  pids=()
  trap wg_bench_cleanup EXIT
  ip link set lo up
}
wg_bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  ip netns del "$far" 2> /dev/null || true
  rm -rf "$work"
}

# A WireGuard key pair in the work folder: <name>.key and <name>.pub.
key() { (umask 077 && wg genkey > "$work/$1.key"); wg pubkey < "$work/$1.key" > "$work/$1.pub"; }

# The engine's home (empty geodata files) and a proxychains4 configuration
# for its SOCKS5 port 7890.
wg_bench_engine_home() {
  mkdir -p "$work/home/.config/quarn"
  for f in Country.mmdb GeoLite2-ASN.mmdb geosite.dat; do : > "$work/home/.config/quarn/$f"; done
  printf 'strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n[ProxyList]\nsocks5 127.0.0.1 7890\n' \
    > "$work/proxychains.conf"
}

# The received bits per second of an iperf3 JSON report (0 when it has none).
iperf_json_bps() {
  python3 -c 'import json, sys
try:
    print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))
except Exception:
    print(0)' "$1"
}
ratio() { python3 -c 'import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f"{a / b:.2f}" if b > 0 else "n/a")' "$1" "$2"; }
