# SPDX-License-Identifier: Apache-2.0
# What the packaging checks share, sourced by each: a scratch folder `work` removed at exit with
# the service process in `service_pid` (if any), and `fail`, which counts a failed check and
# lets the script go on to the next.
work=$(mktemp -d)
service_pid=
cleanup() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# start_service PROGRAM SID: starts an example service on SID in the background (its pid in
# `service_pid`) and waits until it says that it offers the sid; a failed check when it does not.
start_service() {
    local ready=$work/ready-$2
    "$1" "$2" >"$ready" &
    service_pid=$!
    for _ in $(seq 200); do
        grep -q "offering sid $2" "$ready" && return 0
        sleep 0.05
    done
    fail "$1 did not start"
}
