#!/bin/sh
# The route lab: a client with two uplinks and a server behind both, four
# network namespaces of one run named with the run's suffix.
#
#   routelab.sh up SUFFIX     make qrc-, qrw1-, qrw2-, qrs-SUFFIX
#   routelab.sh down SUFFIX   remove them
#
# qrc (client): c1 10.1.0.2/24 towards wan1, c2 10.2.0.2/24 towards wan2,
#               default via 10.1.0.1 dev c1.
# qrw1 (wan1):  10.1.0.1/24, forwarding, 10.11.0.1/24 towards srv.
# qrw2 (wan2):  10.2.0.1/24, forwarding, 10.12.0.1/24 towards srv.
# qrs (srv):    192.0.2.10 and 198.51.100.10 on lo, reached from both wans.
# Nothing links any namespace to the outside.
set -eu

cmd=${1:?usage: routelab.sh up|down SUFFIX}
s=${2:?suffix missing}
cl=qrc-$s
w1=qrw1-$s
w2=qrw2-$s
sv=qrs-$s

case $cmd in
up)
  for ns in "$cl" "$w1" "$w2" "$sv"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip -n "$cl" link add c1 type veth peer name w1c netns "$w1"
  ip -n "$cl" link add c2 type veth peer name w2c netns "$w2"
  ip -n "$w1" link add w1s type veth peer name s1 netns "$sv"
  ip -n "$w2" link add w2s type veth peer name s2 netns "$sv"
  ip -n "$cl" addr add 10.1.0.2/24 dev c1
  ip -n "$cl" addr add 10.2.0.2/24 dev c2
  ip -n "$w1" addr add 10.1.0.1/24 dev w1c
  ip -n "$w1" addr add 10.11.0.1/24 dev w1s
  ip -n "$w2" addr add 10.2.0.1/24 dev w2c
  ip -n "$w2" addr add 10.12.0.1/24 dev w2s
  ip -n "$sv" addr add 10.11.0.2/24 dev s1
  ip -n "$sv" addr add 10.12.0.2/24 dev s2
  ip -n "$sv" addr add 192.0.2.10/32 dev lo
  ip -n "$sv" addr add 198.51.100.10/32 dev lo
  for link in "$cl c1" "$cl c2" "$w1 w1c" "$w1 w1s" "$w2 w2c" "$w2 w2s" "$sv s1" "$sv s2"; do
    set -- $link
    ip -n "$1" link set "$2" up
  done
  ip netns exec "$w1" sysctl -q -w net.ipv4.ip_forward=1
  ip netns exec "$w2" sysctl -q -w net.ipv4.ip_forward=1
  ip -n "$w1" route add 192.0.2.0/24 via 10.11.0.2
  ip -n "$w1" route add 198.51.100.0/24 via 10.11.0.2
  ip -n "$w2" route add 192.0.2.0/24 via 10.12.0.2
  ip -n "$w2" route add 198.51.100.0/24 via 10.12.0.2
  ip -n "$sv" route add 10.1.0.0/24 via 10.11.0.1
  ip -n "$sv" route add 10.2.0.0/24 via 10.12.0.1
  ip -n "$cl" route add default via 10.1.0.1 dev c1
  ;;
down)
  for ns in "$cl" "$w1" "$w2" "$sv"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  ;;
*)
  echo "routelab.sh: unknown command $cmd" >&2
  exit 2
  ;;
esac
