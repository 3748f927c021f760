#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine
# (as root, with apt-get and npm reachable). Quick when all is in place.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages: compilers (GCC, and Clang with its sanitizer run-times)
# and build, Boost (header-only use), GoogleTest, the browser for page
# tests, SQLite, libsodium and libpq for the online site, PostgreSQL (its
# shared ledger, started by the tests themselves) and caddy as its HTTPS
# front in the page's sync tests, libcrypto (OpenSSL 3: SNMPv3's hashes and
# ciphers), the tools of the simulated camera network,
# strace (its fault injection slows the disk in a test), the references
# the engine benchmark measures itself against, net-snmp's agent and
# tools (the simulated managed switches, the SNMP codec's captures), and
# snmpsim with its pysnmp (switches that answer per community, as Cisco's
# per-VLAN instances, and the agents that misbehave).
packages=(
    build-essential cmake ninja-build pkg-config
    clang libclang-rt-dev
    libboost1.81-dev libgtest-dev libgmock-dev googletest
    libsqlite3-dev libsodium-dev libpq-dev postgresql caddy
    libssl-dev
    python3
    chromium fonts-wqy-microhei
    iproute2 nftables util-linux procps strace
    nginx-light wrk fping linux-perf
    g++-mingw-w64-x86-64-posix wine64
    snmpd snmp snmpsim python3-pysnmp4
)

# node and npm may come from outside Debian on some machines; that is fine.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""; [[ $(id -u) == 0 ]] || sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages, exactly as the lock file pins them.
if [[ -f package-lock.json ]]; then
    if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
        npm ci --no-audit --no-fund --loglevel=error
    fi
fi
