#!/usr/bin/env bash
# Runs the switch lookup benchmark inside the network sandbox (root needed);
# about three minutes (ROUNDS, WINDOW_SECONDS and REPEAT_WAIT_S shorten it).
# Usage: bench/switches.sh [path/to/vantoor]   (default build/vantoor)
set -euo pipefail
cd "$(dirname "$0")/.."
export VANTOOR_BIN="$(realpath "${1:-build/vantoor}")"
exec tests/sandbox.sh python3 -B bench/switches.py
