#!/usr/bin/env bash
# The whole program's figures on a private desktop (scripts/xsession): the time from the speech service's
# phrase to the first character in an xterm with twenty other windows open, the time from process start to the
# main window, memory and CPU after a minute idle (not listening, and listening to silence), the typing
# speed for ASCII and non-ASCII text (also with every core busy) beside xdotool's on the same texts, the
# keyboard-mapping changes per utterance, and how long a new window takes to map right after a long non-ASCII
# dictation. Prints a Markdown table (median and 95th percentile) and the machine. The group wayland instead
# measures the phrase to the first character in foot inside a headless Sway (scripts/waylandsession).
# usage: bench/measure_e2e.sh [BUILD_FOLDER] [RUNS] [IDLE_SECONDS] [GROUP]
#   BUILD_FOLDER defaults to build/release, configured and built here in Release when missing.
#   GROUP (dictation, start, idle, transcription, local or wayland) measures only that group; local runs the
#   local engine with OZMI_FIGURES_LOCAL_MODEL, else its default model.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-7}
idle=${3:-60}
only=(${4:+--only "$4"})

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
    echo "measure_e2e: $build is not a Release build; the figures would not be the program's" >&2
    exit 2
fi
cmake --build "$build" --target ozmi ozmi_e2e_figures >/dev/null

runtime_dir=$(mktemp -d)
trap 'rm -rf "$runtime_dir"' EXIT
chmod 700 "$runtime_dir"
export XDG_RUNTIME_DIR="$runtime_dir"

echo "Measured $(date +%Y-%m-%d) on $(nproc) cores of $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)," \
    "$(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo) memory," \
    "$(. /etc/os-release && echo "$PRETTY_NAME"), $([[ "${4:-}" == wayland ]] && echo "headless Sway" ||
        echo "Xvfb + openbox"), Release build; $runs runs, $idle s idle."
echo
if [[ "${4:-}" == wayland ]]; then
    # The X session brings the microphone; the program's window goes to the compositor's XWayland.
    scripts/xsession scripts/waylandsession "$build/tests/e2e/ozmi_e2e_figures" --runs "$runs" "${only[@]}"
else
    scripts/xsession "$build/tests/e2e/ozmi_e2e_figures" --runs "$runs" --idle "$idle" "${only[@]}"
fi
