#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the app needs.
# Idempotent: only missing packages are installed. Root runs apt directly, others through sudo.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ccache git
  clang llvm libclang-rt-14-dev lld
  # libraries
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev
  libsqlite3-dev sqlite3 libsodium-dev minisign zlib1g-dev libbrotli-dev brotli libpng-dev libtomlplusplus-dev
  libicu-dev libfmt-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth openbox x11-utils imagemagick util-linux procps psmisc
  nodejs wrk nginx-light hyperfine curl ca-certificates openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
