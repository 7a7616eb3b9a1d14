#!/usr/bin/env bash
# Builds everything and runs the whole test suite. Usage: scripts/test.sh [preset]  (default: dev)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
bash scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
