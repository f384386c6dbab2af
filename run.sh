#!/usr/bin/env bash
# Sets up what Ozmi needs, builds it in Release and starts it.
set -euo pipefail
cd "$(dirname "$0")"

scripts/setup-deps
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/ozmi
