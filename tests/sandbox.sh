#!/usr/bin/env bash
# Runs a command inside fresh network, mount and PID namespaces: only a
# loopback interface, no route out, its own /run/netns for named test
# namespaces. When the command ends, the kernel ends everything it started
# and frees every namespace. Exit 77 (skip) where namespaces are not allowed.
set -euo pipefail
if [[ "${VANTOOR_IN_SANDBOX:-}" != 1 ]]; then
    if ! unshare --net --mount --pid --fork true 2>/dev/null; then
        echo "skipped: this test needs root and network namespaces (unshare)" >&2
        exit 77
    fi
    export VANTOOR_IN_SANDBOX=1
    exec unshare --pid --fork --kill-child --mount-proc --net --mount --propagation private "$0" "$@"
fi
ip link set lo up
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
# The service keeps its data in a per-test folder unless the test says otherwise.
export XDG_CONFIG_HOME="${XDG_CONFIG_HOME:-$(mktemp -d)}"
exec "$@"
