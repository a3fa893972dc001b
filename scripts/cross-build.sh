#!/usr/bin/env bash
# Builds plugd for the board (big-endian MIPS32, mips-linux-gnu), statically
# linked, MinSizeRel, with everything it needs:
#   - Debian's cross compiler and user-mode emulator (apt);
#   - mbed TLS built for the board from Debian's own source package of the
#     version the host uses (a deb-src entry is added in a file of its own
#     under /etc/apt/sources.list.d/ when none is there yet);
#   - GoogleTest built for the board from Debian's googletest sources.
# Results: build-mips/plugd (with symbols), build-mips/plugd.stripped, and the
# unit tests build-mips/tests/unit_tests (run them with scripts/target-test.sh).
# The tests also need the host build's fwimage, which this builds in build/
# (or $BUILD_DIR) first.
#
# Environment: TARGET_BUILD_DIR (default build-mips), TARGET_DEPS_DIR
# (default build-mips-deps: sources and the board's libraries, kept between
# runs), JOBS (default 2), TARGET_TESTS=OFF to build plugd alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
triple=mips-linux-gnu
build_dir=${TARGET_BUILD_DIR:-build-mips}
deps_dir=${TARGET_DEPS_DIR:-build-mips-deps}
jobs=${JOBS:-2}
tests=${TARGET_TESTS:-ON}
toolchain=$root/cmake/mips-linux-gnu.cmake
mbedtls_config=$root/cmake/mbedtls-target-config.h
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)
prefix=$deps_dir/prefix

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
apt_updated=0
apt_update() {
  if [ $apt_updated -eq 0 ]; then $SUDO apt-get update -qq; apt_updated=1; fi
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# ---- packages -----------------------------------------------------------------
pkgs=(g++-$triple qemu-user dpkg-dev cmake googletest libmbedtls-dev)
missing=()
for p in "${pkgs[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# ---- mbed TLS for the board ------------------------------------------------------
# The same Debian version as the host's libmbedtls-dev, so that host and board
# builds run the same TLS code.
mbedtls_version=$(dpkg-query -W -f='${Version}' libmbedtls-dev)
case $mbedtls_version in
  2.28.*) ;;
  *) echo "cross-build: mbed TLS 2.28 expected, the host has $mbedtls_version" >&2; exit 1 ;;
esac
config_sum=$(sha256sum "$mbedtls_config" "$toolchain" | sha256sum | cut -c1-16)
mbedtls_stamp=$prefix/.mbedtls-$mbedtls_version-$config_sum
if [ ! -e "$mbedtls_stamp" ]; then
  src_dir=$deps_dir/src
  upstream=${mbedtls_version%-*}
  if [ ! -d "$src_dir/mbedtls-$upstream" ]; then
    mkdir -p "$src_dir"
    if ! (cd "$src_dir" && apt-get source -qq --download-only "mbedtls=$mbedtls_version") 2>/dev/null; then
      # No source entry for Debian's archive yet: add one in a file of our own.
      . /etc/os-release
      list=/etc/apt/sources.list.d/plugd-deb-src.sources
      echo "cross-build: adding $list (deb-src for $VERSION_CODENAME)"
      printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$VERSION_CODENAME" | $SUDO tee "$list" >/dev/null
      apt_updated=0
      apt_update
      (cd "$src_dir" && apt-get source -qq --download-only "mbedtls=$mbedtls_version")
    fi
    (cd "$src_dir" && dpkg-source -x --no-check "mbedtls_$mbedtls_version.dsc" "mbedtls-$upstream" >/dev/null)
  fi
  rm -rf "$deps_dir/mbedtls-build"
  cmake -S "$src_dir/mbedtls-$upstream" -B "$deps_dir/mbedtls-build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPLUGD_TARGET_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections -DMBEDTLS_USER_CONFIG_FILE='\"$mbedtls_config\"'" \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
    -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DMBEDTLS_FATAL_WARNINGS=OFF >/dev/null
  nice -n 10 cmake --build "$deps_dir/mbedtls-build" -j"$jobs" >/dev/null
  rm -rf "$prefix/include/mbedtls" "$prefix"/lib/libmbed*
  cmake --install "$deps_dir/mbedtls-build" >/dev/null
  rm -f "$prefix"/.mbedtls-*
  touch "$mbedtls_stamp"
  echo "cross-build: mbed TLS $mbedtls_version built for $triple"
fi

# ---- GoogleTest for the board ------------------------------------------------------
if [ "$tests" = ON ] && [ ! -e "$prefix/.googletest" ]; then
  rm -rf "$deps_dir/gtest-build"
  cmake -S /usr/src/googletest -B "$deps_dir/gtest-build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPLUGD_TARGET_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  nice -n 10 cmake --build "$deps_dir/gtest-build" -j"$jobs" >/dev/null
  cmake --install "$deps_dir/gtest-build" >/dev/null
  touch "$prefix/.googletest"
  echo "cross-build: GoogleTest built for $triple"
fi

# ---- fwimage on the host ----------------------------------------------------------------
# The tests make firmware images as a release does: on the build machine.
host_args=()
if [ "$tests" = ON ]; then
  host_dir=${BUILD_DIR:-build}
  bash scripts/deps.sh
  cmake -S . -B "$host_dir" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} ${CMAKE_ARGS:-} >/dev/null
  nice -n 10 cmake --build "$host_dir" -j"$jobs" --target fwimage >/dev/null
  host_args=(-DPLUGD_HOST_FWIMAGE="$(cd "$host_dir" && pwd)/fwimage")
fi

# ---- plugd ----------------------------------------------------------------------------
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPLUGD_TARGET_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DPLUGD_STATIC=ON -DPLUGD_MBEDTLS_USER_CONFIG="$mbedtls_config" \
  -DPLUGD_TESTS="$tests" "${host_args[@]}" >/dev/null
nice -n 10 cmake --build "$build_dir" -j"$jobs"
$triple-strip -o "$build_dir/plugd.stripped" "$build_dir/plugd"
echo "cross-build: $build_dir/plugd.stripped: $(stat -c %s "$build_dir/plugd.stripped") bytes ($($triple-readelf -h "$build_dir/plugd.stripped" | sed -n "s/.*Data: *//p"))"
