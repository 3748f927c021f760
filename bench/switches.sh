#!/usr/bin/env bash
# Runs the switch lookup benchmarks inside the network sandbox (root needed):
# the lookup against snmpbulkwalk on a 5,000-MAC stack (about three minutes;
# ROUNDS, WINDOW_SECONDS and REPEAT_WAIT_S shorten it), then the same lookup
# with SNMPv3 beside v2c (about a minute; bench/switches_v3.sh alone).
# Usage: bench/switches.sh [path/to/vantoor]   (default build/vantoor)
set -euo pipefail
cd "$(dirname "$0")/.."
export VANTOOR_BIN="$(realpath "${1:-build/vantoor}")"
tests/sandbox.sh python3 -B bench/switches.py
echo
exec tests/sandbox.sh python3 -B bench/switches_v3.py
