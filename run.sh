#!/usr/bin/env bash
# Installs what Ozmi needs to build and run (never what only the tests need), builds the program alone in
# Release and starts it. Once built, a run with nothing changed goes straight to the program.
set -euo pipefail
cd "$(dirname "$0")"

scripts/setup-deps program
# The build files re-run CMake themselves when a CMakeLists changes; configuring again is only needed once.
[[ -f build/program/build.ninja ]] || cmake --preset program >/dev/null
cmake --build --preset program
exec build/program/ozmi "$@"
