#!/bin/sh
# The engine lab: three network namespaces of one run, named with the run's
# suffix so that runs never meet.
#
#   netlab.sh up SUFFIX          make qapps-SUFFIX, qeng-SUFFIX, qsrv-SUFFIX
#   netlab.sh attach SUFFIX TUN  move the TUN device TUN (made in qeng) into
#                                qapps and give it the apps addresses and
#                                default routes
#   netlab.sh router SUFFIX      also route apps to srv through eng over
#                                veth (10.202.0.0/24), for kernel baselines
#   netlab.sh down SUFFIX        remove all three
#
# apps: the TUN device, 198.18.0.1/30 and fdfe:dcba:9876::1/126, default
#       routes through it, router advertisements ignored.
# eng:  the test host (tunlab) and a veth to srv: 10.201.0.1/24, fd00:201::1/64.
# srv:  the servers: 10.201.0.2/24, fd00:201::2/64.
# Ping sockets are open to every group in apps and eng. Nothing links any
# namespace to the outside, so nothing routes out of the sandbox.
set -eu

cmd=${1:?usage: netlab.sh up|attach|down SUFFIX [TUN]}
s=${2:?suffix missing}
apps=qapps-$s
eng=qeng-$s
srv=qsrv-$s

case $cmd in
up)
  ip netns add "$apps"
  ip netns add "$eng"
  ip netns add "$srv"
  for ns in "$apps" "$eng" "$srv"; do
    ip -n "$ns" link set lo up
  done
  ip -n "$eng" link add vq-eng type veth peer name vq-srv netns "$srv"
  ip -n "$eng" addr add 10.201.0.1/24 dev vq-eng
  ip -n "$eng" -6 addr add fd00:201::1/64 dev vq-eng nodad
  ip -n "$eng" link set vq-eng up
  ip -n "$srv" addr add 10.201.0.2/24 dev vq-srv
  ip -n "$srv" -6 addr add fd00:201::2/64 dev vq-srv nodad
  ip -n "$srv" link set vq-srv up
  ip netns exec "$apps" sysctl -q -w net.ipv4.ping_group_range="0 2147483647"
  ip netns exec "$eng" sysctl -q -w net.ipv4.ping_group_range="0 2147483647"
  ip netns exec "$apps" sysctl -q -w net.ipv6.conf.all.accept_ra=0 net.ipv6.conf.default.accept_ra=0
  ;;
attach)
  tun=${3:?TUN device missing}
  ip -n "$eng" link set "$tun" netns "$apps"
  ip netns exec "$apps" sysctl -q -w "net.ipv6.conf.$tun.accept_ra=0"
  ip -n "$apps" link set "$tun" mtu 1500
  ip -n "$apps" addr add 198.18.0.1/30 dev "$tun"
  ip -n "$apps" -6 addr add fdfe:dcba:9876::1/126 dev "$tun" nodad
  ip -n "$apps" link set "$tun" up
  ip -n "$apps" route add default dev "$tun"
  ip -n "$apps" -6 route add default dev "$tun"
  ;;
router)
  ip -n "$apps" link add vq-apps type veth peer name vq-eng-a netns "$eng"
  ip -n "$apps" addr add 10.202.0.1/24 dev vq-apps
  ip -n "$apps" link set vq-apps up
  ip -n "$eng" addr add 10.202.0.2/24 dev vq-eng-a
  ip -n "$eng" link set vq-eng-a up
  ip -n "$apps" route add 10.201.0.0/24 via 10.202.0.2
  ip -n "$srv" route add 10.202.0.0/24 via 10.201.0.1
  ip netns exec "$eng" sysctl -q -w net.ipv4.ip_forward=1
  ;;
down)
  for ns in "$apps" "$eng" "$srv"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  ;;
*)
  echo "netlab.sh: unknown command $cmd" >&2
  exit 2
  ;;
esac
