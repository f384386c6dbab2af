#!/usr/bin/env bash
# Installs what Ozmi needs to build and run (never what only the tests need), builds the program alone in
# Release and starts it. Once built, a run with nothing changed goes straight to the program.
set -euo pipefail
cd "$(dirname "$0")"

scripts/setup-deps program
# The local speech engine's Python environment, where the program looks for it: made once, quick afterwards.
src/speech/local/setup_env.sh "${XDG_DATA_HOME:-$HOME/.local/share}/ozmi/python"
# The build files re-run CMake themselves when a CMakeLists changes; configuring again is only needed once.
[[ -f build/program/build.ninja ]] || cmake --preset program >/dev/null
cmake --build --preset program
exec build/program/ozmi "$@"
