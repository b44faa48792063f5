#!/bin/sh
# The TUN host lab: the program and its applications together in one
# namespace, the servers behind a veth in another, both named with the run's
# suffix.
#
#   tunhost.sh up SUFFIX     make qte-SUFFIX (eng) and qts-SUFFIX (srv)
#   tunhost.sh down SUFFIX   remove them
#
# eng: vte 10.201.0.1/24 and fd00:201::1/64, default routes via srv; the
#      program makes its TUN device, routes and exclusions here.
# srv: vts 10.201.0.2/24 and fd00:201::2/64; 203.0.113.7 and 2001:db8::7
#      (and 198.51.100.7, for exclusions) on its loopback.
# Nothing links either namespace to the outside.
set -eu

cmd=${1:?usage: tunhost.sh up|down SUFFIX}
s=${2:?suffix missing}
eng=qte-$s
srv=qts-$s

case $cmd in
up)
  ip netns add "$eng"
  ip netns add "$srv"
  ip -n "$eng" link set lo up
  ip -n "$srv" link set lo up
  ip netns exec "$eng" sysctl -q -w net.ipv6.conf.all.accept_ra=0 net.ipv6.conf.default.accept_ra=0
  ip netns exec "$eng" sysctl -q -w net.ipv4.ping_group_range="0 2147483647"
  ip -n "$eng" link add vte type veth peer name vts netns "$srv"
  ip -n "$eng" addr add 10.201.0.1/24 dev vte
  ip -n "$eng" -6 addr add fd00:201::1/64 dev vte nodad
  ip -n "$eng" link set vte up
  ip -n "$srv" addr add 10.201.0.2/24 dev vts
  ip -n "$srv" -6 addr add fd00:201::2/64 dev vts nodad
  ip -n "$srv" link set vts up
  ip -n "$srv" addr add 203.0.113.7/32 dev lo
  ip -n "$srv" addr add 198.51.100.7/32 dev lo
  ip -n "$srv" -6 addr add 2001:db8::7/128 dev lo nodad
  ip -n "$eng" route add default via 10.201.0.2 dev vte
  ip -n "$eng" -6 route add default via fd00:201::2 dev vte
  ;;
down)
  for ns in "$eng" "$srv"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  ;;
*)
  echo "tunhost.sh: unknown command $cmd" >&2
  exit 2
  ;;
esac
