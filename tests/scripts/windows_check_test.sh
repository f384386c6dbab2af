#!/usr/bin/env bash
# Where the MinGW-w64 and Wine toolchain cannot be installed, a developer's run skips the Windows back-ends with
# a note, while CI's run fails. Runs copies of .ci/run and scripts/windows-check, with test.sh replaced by a
# script that runs only the Windows check, on a PATH without the toolchain and with an apt-get that fails.
#
#   windows_check_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/.ci" "$tree/scripts"
cp "$source_dir/.ci/run" "$tree/.ci/"
cp "$source_dir/scripts/windows-check" "$tree/scripts/"
printf '#!/usr/bin/env bash\nexec scripts/windows-check\n' >"$tree/test.sh"
chmod 755 "$tree/test.sh"

bare=$work/bin
mkdir -p "$bare"
for tool in bash date dirname; do
    ln -s "$(command -v "$tool")" "$bare/$tool"
done
printf '#!/bin/bash\necho "$*" >>%q/apt-get.calls\nexit 100\n' "$work" >"$bare/apt-get"
chmod 755 "$bare/apt-get"

failures=0
run() { # run NAME COMMAND: exit status into $work/NAME.status, output into $work/NAME.out
    local name=$1
    shift
    local status=0
    (cd "$tree" && env -i PATH="$bare" HOME="$work" "$@") >"$work/$name.out" 2>&1 || status=$?
    echo "$status" >"$work/$name.status"
}

run developer ./test.sh
run ci .ci/run
[[ $(cat "$work/developer.status") == 0 ]] || { echo "FAIL: a developer's run does not skip" >&2; failures=1; }
grep -q 'SKIPPED' "$work/developer.out" || { echo "FAIL: the skip says nothing" >&2; failures=1; }
[[ $(cat "$work/ci.status") != 0 ]] || { echo "FAIL: CI passes without the Windows back-ends" >&2; failures=1; }
[[ -s "$work/apt-get.calls" ]] || { echo "FAIL: no attempt was made to install the toolchain" >&2; failures=1; }

if ((failures > 0)); then
    for out in "$work"/*.out; do
        echo "--- $(basename "$out")" >&2
        cat "$out" >&2
    done
    exit 1
fi
echo "windows check: a developer's run skips, CI's fails"
