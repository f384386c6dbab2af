#!/usr/bin/env bash
# Sets up what Ozmi needs, builds it and runs every test. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"

# The single-instance port lies inside Linux's range for outgoing connections, so the many loopback connections
# of the suite can leave it in TIME-WAIT, and the program would then rightly refuse to start. The tests keep that
# range off it for their own run only (this script again, with --tests): afterwards the machine's list is as it was.
if [[ "${1:-}" != --tests ]]; then
    scripts/setup-deps program tests
    # The local speech engine's Python environment for the tests, in the build tree like everything else they make.
    src/speech/local/setup_env.sh build/local-python
    cmake --preset debug >/dev/null
    cmake --build --preset debug
    exec scripts/with-reserved-port 44444 "$0" --tests
fi

# Qt wants a private runtime folder; the tests must not depend on the caller's.
runtime_dir=$(mktemp -d)
trap 'rm -rf "$runtime_dir"' EXIT
chmod 700 "$runtime_dir"
export XDG_RUNTIME_DIR="$runtime_dir"

status=0
# Tests labelled xsession need a real X server, a window manager and a sound server, those labelled wayland a
# Wayland compositor; the rest run headless.
ctest --preset debug -LE 'xsession|wayland' -j "$(nproc)" || status=1
if [[ -x scripts/xsession ]] && ctest --preset debug -N -L xsession | grep -q 'Total Tests: [1-9]'; then
    # They share one display, its focus and its key grabs: one at a time.
    scripts/xsession ctest --preset debug -L xsession -j1 || status=1
fi
if [[ -x scripts/waylandsession ]] && ctest --preset debug -N -L wayland | grep -q 'Total Tests: [1-9]'; then
    # One compositor, one keyboard focus: one at a time as well. The X session around it brings the sound server
    # the end-to-end cases speak into; inside, DISPLAY is the compositor's XWayland.
    scripts/xsession scripts/waylandsession ctest --preset debug -L wayland -j1 || status=1
fi
# The Windows back-ends, cross-built and run under Wine; where the toolchain cannot be had, skipped with a note,
# or failed with OZMI_REQUIRE_WINDOWS=1 (as .ci/run sets it).
scripts/windows-check || status=1
# The suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and a short run of every fuzz target.
scripts/sanitize || status=1
scripts/fuzz 20 || status=1
exit "$status"
