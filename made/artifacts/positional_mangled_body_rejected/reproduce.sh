#!/bin/sh
# Reruns kivo as the case ran it, in a fresh copy of home/ beside this script, and
# prints its exit status. KIVO=/path/to/kivo runs another kivo.
artifacts=$(cd "$(dirname -- "$0")" && pwd) || exit 125
kivo=${KIVO:-/work/wt-artifacts/build/default/bin/fake_kivo}
kivo_home=$(mktemp -d) || exit 125
trap 'rm -rf -- "$kivo_home"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
cp -R -- "$artifacts/home/." "$kivo_home" || exit 125
(cd "$kivo_home" && HOME="$kivo_home" USERPROFILE="$kivo_home" SPT_HOME="$kivo_home"/spt "$kivo" --wrapped "$kivo" new-alarm test-id +1h -- 'C:/Program Files/Git/gsd-plan-phase 19' </dev/null)
status=$?
echo "kivo exit status: $status"
exit "$status"
