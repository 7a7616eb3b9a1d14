#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the app needs.
# Idempotent: only missing packages are installed. Root runs apt directly, others through sudo.
# Opt-in: `setup.sh --agent-clis DIR` also installs the real coding-agent CLIs from npm into DIR,
# for the real-agent tests (TORVEL_AGENT_CLIS=DIR/node_modules/.bin).
set -euo pipefail

AGENT_CLIS_DIR=""
if [ "${1:-}" = "--agent-clis" ]; then AGENT_CLIS_DIR="${2:?usage: setup.sh --agent-clis DIR}"; fi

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
  xvfb xauth openbox x11-utils imagemagick util-linux procps psmisc bindfs strace
  nodejs wrk nginx-light hyperfine curl ca-certificates openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ -n "$AGENT_CLIS_DIR" ] && ! command -v npm >/dev/null; then missing+=(npm); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -n "$AGENT_CLIS_DIR" ]; then
  npm install --prefix "$AGENT_CLIS_DIR" @openai/codex@0.177.3 opencode-ai@1.19.5 @anthropic-ai/claude-code@2.1.349
  echo "setup: export TORVEL_AGENT_CLIS=$AGENT_CLIS_DIR/node_modules/.bin"
fi
