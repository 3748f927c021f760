#!/usr/bin/env bash
# Runs the ledger benchmark inside the network sandbox (root needed), so it
# has a loopback of its own.
# Usage: bench/ledger.sh [path/to/vantoor-online]   (default build/vantoor-online)
set -euo pipefail
cd "$(dirname "$0")/.."
export VANTOOR_ONLINE_BIN="$(realpath "${1:-build/vantoor-online}")"
tests/sandbox.sh python3 -B bench/ledger_sync.py
# The same measures per store: SQLite, PostgreSQL with one and two site processes.
exec tests/sandbox.sh python3 -B bench/ledger_stores.py
