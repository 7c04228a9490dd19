#!/usr/bin/env bash
# The relay's systemd unit as systemd itself scores it: `systemd-analyze security` reads the
# unit file offline and rates how much of the system the service could reach (0 to 10); the
# unit must score 2.0 or lower. The unit's own sandbox settings must also be accepted
# (`systemd-analyze verify` has no remark on them).
# Usage: unit-security.sh BUILD_DIR   (exit 77: skipped, systemd-analyze missing)
set -euo pipefail
unit="$1/dist/sorvel-relay.service"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed: skipped"; exit 77; }
[ -f "$unit" ] || { echo "no $unit"; exit 1; }
out=$(systemd-analyze security --offline=true "$unit" 2>&1) || true
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
[ -n "$score" ] || { echo "$out"; echo "no score from systemd-analyze"; exit 1; }
echo "exposure: $score"
status=0
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || { grep '✗' <<<"$out"; echo "the unit scores $score, above 2.0"; status=1; }
# Only the missing program may be remarked on (the unit names the installed path).
remarks=$(systemd-analyze verify --man=no "$unit" 2>&1 | grep -v "is not executable: No such file" || true)
[ -z "$remarks" ] || { echo "$remarks"; echo "systemd-analyze has remarks on the unit"; status=1; }
[ $status = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
