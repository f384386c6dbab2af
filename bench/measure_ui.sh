#!/usr/bin/env bash
# The main window's figures on a private desktop (scripts/xsession): the time from process start to the window
# shown, over several starts, and the resident memory after a minute of idling. The window runs on the
# scripted speech service, so no network is in the way.
# usage: bench/measure_ui.sh [BUILD_FOLDER] [IDLE_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
idle=${2:-60}
session_program="$build/tests/ui/ozmi_ui_session"
if [[ -z "${DISPLAY:-}" ]]; then
    exec scripts/xsession "$0" "$build" "$idle"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

wait_line() { # wait_line FILE TEXT
    for _ in $(seq 1 200); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

starts=()
for run in 1 2 3 4 5; do
    "$OLDPWD/$session_program" >"out.$run" 2>&1 &
    pid=$!
    wait_line "out.$run" "shown after"
    starts+=("$(sed -n 's/.*shown after \([0-9]*\) ms.*/\1/p' "out.$run" | head -n 1)")
    if ((run < 5)); then
        wait_line app_log.txt "Ctrl+Alt+X: Exit"
        xdotool key ctrl+alt+x
        wait "$pid"
        rm -f app_log.txt
    fi
done
echo "start to window shown (ms), 5 starts: ${starts[*]}"

sleep "$idle"
echo "resident memory after ${idle} s idle: $(awk '/VmRSS/ {print $2, $3}' "/proc/$pid/status")"
xdotool key ctrl+alt+x
wait "$pid"
