#!/usr/bin/env bash
# The systemd unit: `systemd-analyze verify` accepts it and `systemd-analyze security` rates its
# exposure at most 2.0 ("OK"); the sandboxing options that the service relies on are all there.
# Usage: tests/system/systemd.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix

command -v systemd-analyze >/dev/null || have_packages systemd || skip "systemd-analyze cannot be installed here"
unit="$SOURCE_DIR/packaging/tovix.service"

# verify looks for the program at its installed path; point the copy at the built binary instead.
mkdir -p "$SCRATCH/unit"
sed "s|^ExecStart=/usr/bin/tovix |ExecStart=$TOVIX |" "$unit" >"$SCRATCH/unit/tovix.service"
check "the copy under test runs the built binary" grep -q "^ExecStart=$TOVIX -p 9999 -c /etc/tovix/content.json -h /etc/tovix/template.html\$" "$SCRATCH/unit/tovix.service"
if systemd-analyze verify --man=no "$SCRATCH/unit/tovix.service" >"$SCRATCH/verify.log" 2>&1; then
    pass "systemd-analyze verify accepts the unit"
else
    cat "$SCRATCH/verify.log"
    fail "systemd-analyze verify accepts the unit"
fi

systemd-analyze security --offline=yes "$SCRATCH/unit/tovix.service" >"$SCRATCH/security.log" 2>&1
status=$?
score=$(sed -n 's/.*Overall exposure level for tovix.service: \([0-9.]*\).*/\1/p' "$SCRATCH/security.log")
echo "exposure score: ${score:-none}"
check "systemd-analyze security rates the exposure at most 2.0 (got ${score:-none})" \
    awk -v status="$status" -v score="$score" 'BEGIN { exit !(status == 0 && score != "" && score + 0 <= 2.0) }'

for setting in "DynamicUser=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" \
    "NoNewPrivileges=yes" "RestrictAddressFamilies=AF_INET AF_INET6" "CapabilityBoundingSet=" \
    "PrivateDevices=yes" "ProtectKernelTunables=yes" "ProtectKernelModules=yes" "ProtectKernelLogs=yes" \
    "ProtectControlGroups=yes" "RestrictNamespaces=yes" "LockPersonality=yes" \
    "MemoryDenyWriteExecute=yes" "SystemCallFilter=@system-service" "Restart=on-failure"; do
    check "unit sets $setting" grep -qx "$setting" "$unit"
done
finish
