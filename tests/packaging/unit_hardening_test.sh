#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Rates the daemons' systemd units as systemd-analyze does and fails when either is exposed
# above 2.0: a daemon that peers on the network talk to keeps nothing of the system it does not
# need. The units are taken as configured in the build tree, with the programs in /usr/sbin.
#
#   unit_hardening_test.sh BUILD_DIR
set -euo pipefail
build_dir=$(realpath "$1")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# An instance name stands in for the template's %i.
for pair in dtcpqiro.service:dtcpqiro.service dqirotcp@.service:dqirotcp@example.service \
    qiro-nats.service:qiro-nats.service; do
    template=${pair%%:*}
    unit=${pair#*:}
    sed 's|@QIRO_SBINDIR@|/usr/sbin|g' "$build_dir/packaging/systemd/$template.in" >"$work/$unit"
    if ! rating=$(cd "$work" && systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1); then
        echo "FAIL: $template is exposed above 2.0:" >&2
        echo "$rating" | grep -e '✗' -e 'Overall' >&2
        failures=$((failures + 1))
    else
        echo "$rating" | grep 'Overall'
    fi
done
exit "$failures"
