#!/usr/bin/env bash
# Runs the SNMPv3 against v2c lookup benchmark inside the network sandbox
# (root needed); about a minute (ROUNDS shortens or lengthens it).
# Usage: bench/switches_v3.sh [path/to/vantoor]   (default build/vantoor)
set -euo pipefail
cd "$(dirname "$0")/.."
export VANTOOR_BIN="$(realpath "${1:-build/vantoor}")"
exec tests/sandbox.sh python3 -B bench/switches_v3.py
