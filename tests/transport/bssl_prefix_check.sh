#!/bin/sh
# Fails when a program defines a BoringSSL name without the QUARN_BSSL_
# prefix (it would collide with the system OpenSSL loaded beside it), or when
# the prefixed libraries define a C name the committed symbol list lacks
# (the list is stale: rerun scripts/boringssl symbols).
#   bssl_prefix_check.sh <symbols.txt> <libcrypto.a> <libssl.a> <program>...
set -eu
symbols="$1" crypto="$2" ssl="$3"
shift 3
tmp="$(mktemp -d "${TMPDIR:-/tmp}/bssl-prefix.$$.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
LC_ALL=C sort -u "$symbols" >"$tmp/list"
status=0

nm --defined-only -g "$crypto" "$ssl" 2>/dev/null | awk 'NF == 3 { print $3 }' |
  grep -v '^_Z' | grep -v '^QUARN_BSSL_' | LC_ALL=C sort -u >"$tmp/unprefixed" || true
if [ -s "$tmp/unprefixed" ]; then
  echo "prefixed BoringSSL defines $(wc -l <"$tmp/unprefixed") names without the prefix, e.g.:"
  head -5 "$tmp/unprefixed"
  status=1
fi
if ! nm --defined-only -g "$crypto" 2>/dev/null | grep -q ' QUARN_BSSL_CRYPTO_library_init$'; then
  echo "prefixed libcrypto lacks QUARN_BSSL_CRYPTO_library_init"
  status=1
fi

for program in "$@"; do
  nm --defined-only "$program" 2>/dev/null | awk 'NF == 3 { print $3 }' | LC_ALL=C sort -u >"$tmp/defined"
  if [ ! -s "$tmp/defined" ]; then
    echo "$program: no symbols (stripped?)"
    status=1
    continue
  fi
  LC_ALL=C comm -12 "$tmp/list" "$tmp/defined" >"$tmp/unprefixed"
  if [ -s "$tmp/unprefixed" ]; then
    echo "$program defines $(wc -l <"$tmp/unprefixed") BoringSSL names without the prefix, e.g.:"
    head -10 "$tmp/unprefixed"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "prefix check passed: $# program(s), $(wc -l <"$tmp/list") names"
exit "$status"
