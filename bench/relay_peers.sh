#!/usr/bin/env bash
# Relay speed of the built program against plain loopback and against the
# SOCKS5 servers users would pick instead (dante, microsocks), all measured
# in the same run on this machine:
#   - one iperf3 stream through SOCKS5 (proxychains4), upload and download
#   - 64 iperf3 streams through SOCKS5
#   - the kernel splice mode (tcp.linux-direct-splice: bidirectional)
#   - SOCKS5 connect + GET + close per second, 16 client threads, against
#     nginx (the direct rate is the baseline), with the listener's two ways
#     of spreading connections over the event loops (one SO_REUSEPORT
#     acceptor per loop, the default; one acceptor round robin)
#   - heap allocations (bench/malloc_count_preload.c) and system calls
#     (strace -c) per proxied connection, of this program, dante and
#     microsocks alike
# Every figure is printed with its ratio to the baseline of the same run.
#
#   bench/relay_peers.sh <build-dir>     (make bench runs it on build/bench)
# Environment: RELAY_BENCH_SECONDS (default 3) per measurement.
set -euo pipefail

build=${1:?usage: relay_peers.sh <build-dir>}
quarncore=$build/app/quarncore
rate_tool=$build/bench/socks_connect_rate
alloc_preload=$build/bench/libmalloc_count_preload.so
secs=${RELAY_BENCH_SECONDS:-3}
for tool in iperf3 proxychains4 /usr/sbin/danted microsocks nginx python3 strace "$quarncore" "$rate_tool" "$alloc_preload"; do
  command -v "$tool" > /dev/null || { echo "relay_peers: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "/tmp/quarn-relay-bench.$$.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 1 300); do
    if (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; then return 0; fi
    sleep 0.1
  done
  echo "relay_peers: nothing listens on port $1 ($2)" >&2
  exit 1
}

iperf_port=$(free_port)
iperf3 -s -p "$iperf_port" > "$work/iperf3.log" 2>&1 &
pids+=($!)

web_port=$(free_port)
mkdir -p "$work/www"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/www/index.html"
cat > "$work/nginx.conf" << EOF
user root;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$web_port reuseport backlog=4096;
    root $work/www;
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" > /dev/null 2>&1 &
pids+=($!)

start_quarn() {  # <name> <port> <extra yaml> [<environment assignments>...]
  cat > "$work/$1.yaml" << EOF
mixed-port: $2
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: warning
$3
proxies: []
proxy-groups: []
rules:
  - MATCH,DIRECT
EOF
  mkdir -p "$work/$1-home"
  local name=$1
  shift 3
  env "$@" "$quarncore" -f "$work/$name.yaml" -d "$work/$name-home" > "$work/$name.log" 2>&1 &
  pids+=($!)
}

quarn_port=$(free_port)
start_quarn quarn "$quarn_port" ""
quarn_pid=${pids[-1]}
splice_port=$(free_port)
start_quarn splice "$splice_port" $'tcp:\n  linux-direct-splice: bidirectional'
rr_port=$(free_port)
start_quarn rr "$rr_port" "" QUARN_ACCEPT_PER_LOOP=0

start_dante() {  # <name> <port> [<environment assignments>...]
  cat > "$work/$1.conf" << EOF
logoutput: $work/$1.log
internal: 127.0.0.1 port = $2
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
  from: 127.0.0.0/8 to: 0/0
}
socks pass {
  from: 0/0 to: 0/0
  command: connect
}
EOF
  local name=$1
  shift 2
  env "$@" /usr/sbin/danted -f "$work/$name.conf" -p "$work/$name.pid" > /dev/null 2>&1 &
  pids+=($!)
}

start_micro() {  # <port> [<environment assignments>...]
  local port=$1
  shift
  env "$@" microsocks -i 127.0.0.1 -p "$port" > /dev/null 2>&1 &
  pids+=($!)
}

dante_port=$(free_port)
start_dante danted "$dante_port"
dante_pid=${pids[-1]}

micro_port=$(free_port)
start_micro "$micro_port"
micro_pid=${pids[-1]}

# A second instance of each, with every heap allocation counted in a file of
# its own (the counting costs an atomic add per allocation, so the speed
# figures come from the instances above).
counted() { echo "LD_PRELOAD=$alloc_preload" "QUARN_ALLOC_COUNT_FILE=$work/$1.allocs"; }
quarn_counted_port=$(free_port)
# shellcheck disable=SC2046
start_quarn quarn_counted "$quarn_counted_port" "" $(counted quarn_counted)
dante_counted_port=$(free_port)
# shellcheck disable=SC2046
start_dante dante_counted "$dante_counted_port" $(counted dante_counted)
micro_counted_port=$(free_port)
# shellcheck disable=SC2046
start_micro "$micro_counted_port" $(counted micro_counted)

wait_port "$iperf_port" iperf3
wait_port "$web_port" nginx
wait_port "$quarn_port" quarncore
wait_port "$splice_port" "quarncore (splice)"
wait_port "$rr_port" "quarncore (one acceptor round robin)"
wait_port "$dante_port" danted
wait_port "$micro_port" microsocks
wait_port "$quarn_counted_port" "quarncore (allocations counted)"
wait_port "$dante_counted_port" "danted (allocations counted)"
wait_port "$micro_counted_port" "microsocks (allocations counted)"

for name in quarn splice dante micro; do
  port_var=${name}_port
  printf 'strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n[ProxyList]\nsocks5 127.0.0.1 %s\n' \
    "${!port_var}" > "$work/$name.proxychains"
done

# Received bits per second of one iperf3 run: <proxy or "plain"> <iperf3 args...>
iperf_bps() {
  local via=$1
  shift
  local out=$work/iperf-$$.json
  if [ "$via" = plain ]; then
    iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$secs" -J "$@" > "$out" 2> /dev/null || true
  else
    proxychains4 -q -f "$work/$via.proxychains" iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$secs" -J "$@" \
      > "$out" 2> /dev/null || true
  fi
  python3 -c 'import json, sys
try:
    print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))
except Exception:
    print(0)' "$out"
}

# Context switches of every thread of a process so far (voluntary and not).
ctx_switches() {
  cat /proc/"$1"/task/*/status 2> /dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'
}

ratio() { python3 -c 'import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f"{a / b:.2f}" if b > 0 else "n/a")' "$1" "$2"; }
gbit() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / 1e9:7.2f}")' "$1"; }

label_of() {
  case $1 in
    quarn) echo "quarncore" ;;
    splice) echo "quarncore splice" ;;
    rr) echo "quarncore round robin" ;;
    dante) echo "dante" ;;
    micro) echo "microsocks" ;;
  esac
}

# Figures from a busy machine mean little: each section names the load.
load() { cut -d' ' -f1 /proc/loadavg; }

# Descriptors of a process, and its established TCP connections on a local port.
descriptors() { find /proc/"$1"/fd -mindepth 1 -maxdepth 1 2> /dev/null | wc -l; }
established_on() { ss -Htn state established "( sport = :$1 )" 2> /dev/null | wc -l; }

quarn_fds_before=$(descriptors "$quarn_pid")
echo "== relay through SOCKS5 against plain loopback (nproc $(nproc), load $(load), ${secs}s per figure)"
printf '%-22s %-22s %10s %8s\n' measurement path Gbit/s ratio
for shape in "one stream upload|" "one stream download|-R" "64 streams upload|-P 64" "64 streams download|-P 64 -R"; do
  label=${shape%%|*}
  args=${shape#*|}
  # shellcheck disable=SC2086
  base=$(iperf_bps plain $args)
  printf '%-22s %-22s %10s %8s\n' "$label" "plain loopback" "$(gbit "$base")" "1.00"
  for via in quarn splice dante micro; do
    path=$(label_of $via)
    cs_before=$(ctx_switches "$quarn_pid")
    # shellcheck disable=SC2086
    v=$(iperf_bps "$via" $args)
    extra=""
    if [ "$via" = quarn ]; then
      cs=$(($(ctx_switches "$quarn_pid") - cs_before))
      extra=$(python3 -c 'import sys; mb = float(sys.argv[1]) * float(sys.argv[3]) / 8e6
print(f"   ({float(sys.argv[2]) / mb:.2f} context switches per MB)" if mb > 0 else "")' "$v" "$cs" "$secs")
    fi
    printf '%-22s %-22s %10s %8s%s\n' "$label" "$path" "$(gbit "$v")" "$(ratio "$v" "$base")" "$extra"
  done
done

# Every relay of the runs above ended with its transfer (the half-close
# timeout is 30 s; nothing may be left after a few seconds).
for _ in $(seq 1 50); do
  [ "$(descriptors "$quarn_pid")" -le "$quarn_fds_before" ] && [ "$(established_on "$quarn_port")" -eq 0 ] && break
  sleep 0.1
done
echo "quarncore after the runs: $(descriptors "$quarn_pid") descriptors ($quarn_fds_before before)," \
  "$(established_on "$quarn_port") connections established on its port"

echo "== SOCKS5 connect + GET + close per second, 16 client threads, against direct connections (load $(load))"
read -r direct _ <<< "$("$rate_tool" "$web_port" "$secs" 16)"
printf '%-22s %10s %8s\n' direct "$direct" "1.00"
for via in quarn rr dante micro; do
  port_var=${via}_port
  read -r rate failures <<< "$("$rate_tool" "$web_port" "$secs" 16 "${!port_var}")"
  path=$(label_of $via)
  printf '%-22s %10s %8s   (failed exchanges: %s)\n' "$path" "$rate" "$(ratio "$rate" "$direct")" "$failures"
done

# The process and all its descendants (dante forks its workers).
process_tree() {
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1"); do process_tree "$p"; done
}

allocations() {
  python3 -c 'import struct, sys
try:
    print(struct.unpack("<Q", open(sys.argv[1], "rb").read(8))[0])
except Exception:
    print(0)' "$1"
}

# Heap allocations per proxied connection: the counted instances, one run of
# the rate client each.
echo "== heap allocations per proxied SOCKS5 connection (connect + GET + close, 16 client threads; load $(load))"
printf '%-22s %12s %14s %10s %8s\n' path connections allocations "per conn." ratio
declare -A per_conn
for via in quarn dante micro; do
  port_var=${via}_counted_port
  before=$(allocations "$work/${via}_counted.allocs")
  read -r rate _ <<< "$("$rate_tool" "$web_port" "$secs" 16 "${!port_var}")"
  after=$(allocations "$work/${via}_counted.allocs")
  conns=$(python3 -c 'import sys; print(round(float(sys.argv[1]) * float(sys.argv[2])))' "$rate" "$secs")
  per_conn[$via]=$(python3 -c 'import sys; n, c = float(sys.argv[1]), float(sys.argv[2]); print(f"{n / c:.2f}" if c > 0 else "0")' \
    $((after - before)) "$conns")
  printf '%-22s %12s %14s %10s %8s\n' "$(label_of $via)" "$conns" $((after - before)) "${per_conn[$via]}" \
    "$(ratio "${per_conn[$via]}" "${per_conn[quarn]}")"
done
echo "(ratio: per connection, as a fraction of quarncore's)"

# System calls of every thread and process of each server per proxied
# connection, with strace attached for one run of the rate client (strace
# slows the server; the count per connection is what matters here).
echo "== system calls per proxied SOCKS5 connection (connect + GET + close; strace -c -f; load $(load))"
for via in quarn dante micro; do
  pid_var=${via}_pid
  port_var=${via}_port
  attach=()
  for p in $(process_tree "${!pid_var}"); do attach+=(-p "$p"); done
  strace -f -c -q -o "$work/strace-$via.txt" "${attach[@]}" &
  strace_pid=$!
  # strace has attached once the server shows a tracer.
  for _ in $(seq 1 100); do
    grep -q "^TracerPid:[[:space:]]*[1-9]" /proc/"${!pid_var}"/status && break
    sleep 0.05
  done
  read -r rate _ <<< "$("$rate_tool" "$web_port" "$secs" 16 "${!port_var}")"
  kill -INT "$strace_pid"
  wait "$strace_pid" 2> /dev/null || true
  python3 -c 'import sys
path, rate, secs = sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
calls, top = 0, []
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
        n = int(f[3]); calls += n; top.append((n, f[-1]))
conns = rate * secs
if conns <= 0:
    print(f"{path:<22} no connections measured")
else:
    top.sort(reverse=True)
    print(f"{path:<22} {calls / conns:6.1f} per connection over {conns:.0f} connections; most: " +
          ", ".join(f"{name} {n / conns:.1f}" for n, name in top[:6]))' "$work/strace-$via.txt" "$(label_of $via)" "$rate" "$secs"
done
