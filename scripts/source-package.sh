# Shared by scripts/boringssl, scripts/ngtcp2 and scripts/lwip (sourced, not run): a Debian
# source package fetched with apt-get source, checked against the upstream
# version our patches are made for, patched and kept in the per-machine
# dependency cache, outside any build tree.
#
# The caller sets `name` (the prefix of its messages) before sourcing.

cache_root="${QUARN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quarncore}"
jobs="${QUARN_DEPS_JOBS:-$(nproc)}"

# hash_patches <version> <patch dir>: the key part our patches contribute.
hash_patches() {
  { echo "$1"; for p in "$2"/*.patch; do [ -e "$p" ] && { basename "$p"; cat "$p"; }; done; } |
    sha256sum | cut -c1-16
}

# deb-src entries are needed by apt-get source; Debian 12 ships them off.
enable_deb_src() {
  local package="$1"
  if apt-get source --print-uris -qq "$package" >/dev/null 2>&1; then return 0; fi
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "$name: enabling deb-src entries for apt-get source" >&2
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ] && grep -q '^Types: deb$' "$f"; then
    $sudo sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
  elif [ -f /etc/apt/sources.list ]; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee /etc/apt/sources.list.d/quarncore-src.list >/dev/null
  fi
  $sudo apt-get update -qq
}

# fetch_patched <package> <tree> <marker> <patch dir> <destination>
# Fetches <package>, expects its tree in the directory <tree> holding the file
# <marker> (so a different upstream version fails here, not in a patch),
# applies every patch of <patch dir> in name order and moves the tree to
# <destination>. A no-op once <destination> is patched.
fetch_patched() {
  local package="$1" tree_name="$2" marker="$3" patches="$4" dst="$5"
  [ -f "$dst/.patched" ] && return 0
  enable_deb_src "$package"
  mkdir -p "$cache_root"
  local work; work="$(mktemp -d "$cache_root/.fetch.XXXXXX")"
  (cd "$work" && apt-get source -qq "$package" >/dev/null 2>"$work/apt.log") || {
    cat "$work/apt.log" >&2; rm -rf "$work"; echo "$name: apt-get source $package failed" >&2; return 1; }
  local tree="$work/$tree_name"
  [ -f "$tree/$marker" ] || {
    rm -rf "$work"; echo "$name: apt-get source did not give $tree_name ($(ls "$work" | tr '\n' ' '))" >&2; return 1; }
  # A caller may check or normalise the tree first (prepare_tree <tree>).
  if declare -F prepare_tree >/dev/null; then
    prepare_tree "$tree" || { rm -rf "$work"; echo "$name: $tree_name is not the tree our patches are made for" >&2; return 1; }
  fi
  for p in "$patches"/*.patch; do
    [ -e "$p" ] || continue
    # --forward and no fuzz: a hunk that does not apply exactly fails the fetch.
    patch -d "$tree" -p1 --forward --fuzz=0 --batch --no-backup-if-mismatch -s <"$p" || {
      rm -rf "$work"; echo "$name: patch $(basename "$p") does not apply" >&2; return 1; }
  done
  touch "$tree/.patched"
  rm -rf "$dst"
  mv "$tree" "$dst"
  rm -rf "$work"
}

# cmake_build_into <install dir> <source dir> <cmake arguments...>
# Configures, builds and installs one of our build files into a fresh
# directory, moved to <install dir> only when everything succeeded.
cmake_build_into() {
  local dst="$1" src="$2"; shift 2
  local work; work="$(mktemp -d "$cache_root/.build.XXXXXX")"
  cmake -S "$src" -B "$work/b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER_LAUNCHER="$(command -v ccache || true)" \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" \
    -DCMAKE_C_COMPILER=cc -DCMAKE_CXX_COMPILER=c++ \
    -DCMAKE_INSTALL_PREFIX="$work/out" "$@" >"$work/log" 2>&1 &&
    cmake --build "$work/b" -j "$jobs" >>"$work/log" 2>&1 &&
    cmake --install "$work/b" >>"$work/log" 2>&1 || {
    tail -50 "$work/log" >&2; rm -rf "$work"; echo "$name: build failed" >&2; return 1; }
  rm -rf "$dst"
  mv "$work/out" "$dst"
  rm -rf "$work"
}

# build_once <done file> <function>: runs <function> unless <done file>
# exists, one build per machine at a time; a waiting caller finds the result.
build_once() {
  local done_file="$1" fn="$2"
  [ -f "$done_file" ] && return 0
  mkdir -p "$cache_root"
  exec 9>"$cache_root/.$name.lock"
  flock 9
  [ -f "$done_file" ] && return 0
  "$fn"
}
