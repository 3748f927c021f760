#!/usr/bin/env bash
# Runs the engine benchmark inside the network sandbox (root needed); about
# a quarter of an hour on an idle machine, most of it the four ICMP soaks
# (SOAK_PROBES=5000 shortens them).
# Usage: bench/engine.sh [path/to/vantoor]   (default build/vantoor)
set -euo pipefail
cd "$(dirname "$0")/.."
export VANTOOR_BIN="$(realpath "${1:-build/vantoor}")"
exec tests/sandbox.sh python3 -B bench/engine.py
