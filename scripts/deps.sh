#!/usr/bin/env bash
# Installs what building, testing and benchmarking need on Debian 12.
set -euo pipefail
pkgs=(build-essential cmake pkg-config libmbedtls-dev libgtest-dev libgmock-dev
      libcjson-dev clang libclang-rt-14-dev chrony python3 nginx curl
      libcpp-httplib-dev chromium)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # chrony is used by the tests as a loopback NTP server only.  When this run
  # installed it, stop the service the package started so that it does not
  # begin adjusting the host clock; a chrony the machine already had, and the
  # tests' own chronyd processes, are left alone.
  # nginx is a test web server only (the tests start their own instances on
  # loopback); stop and disable the service the package may have started.
  if [[ " ${missing[*]} " == *" nginx "* ]]; then
    if command -v systemctl >/dev/null 2>&1 && systemctl is-active -q nginx 2>/dev/null; then
      $SUDO systemctl disable --now nginx || true
    elif command -v service >/dev/null 2>&1; then
      $SUDO service nginx stop >/dev/null 2>&1 || true
    fi
  fi
  if [[ " ${missing[*]} " == *" chrony "* ]]; then
    if command -v systemctl >/dev/null 2>&1 && systemctl is-active -q chrony 2>/dev/null; then
      $SUDO systemctl disable --now chrony || true
    elif command -v service >/dev/null 2>&1; then
      $SUDO service chrony stop >/dev/null 2>&1 || true
    fi
  fi
fi
