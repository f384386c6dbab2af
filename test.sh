#!/usr/bin/env bash
# Sets up what Ozmi needs, builds it and runs every test. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"

scripts/setup-deps
cmake --preset debug >/dev/null
cmake --build --preset debug

# Qt wants a private runtime folder; the tests must not depend on the caller's.
runtime_dir=$(mktemp -d)
trap 'rm -rf "$runtime_dir"' EXIT
chmod 700 "$runtime_dir"
export XDG_RUNTIME_DIR="$runtime_dir"

status=0
# Tests labelled xsession need a real X server, a window manager and a sound server; the rest run headless.
ctest --preset debug -LE xsession || status=1
if [[ -x scripts/xsession ]] && ctest --preset debug -N -L xsession | grep -q 'Total Tests: [1-9]'; then
    # They share one display, its focus and its key grabs: one at a time.
    scripts/xsession ctest --preset debug -L xsession -j1 || status=1
fi
exit "$status"
