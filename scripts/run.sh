#!/usr/bin/env bash
# Builds the application and starts it. Extra arguments go to the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release --target torvel-desktop
exec build/release/src/torvel-desktop "$@"
