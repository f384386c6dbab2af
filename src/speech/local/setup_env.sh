#!/usr/bin/env bash
# Makes the Python environment of Ozmi's local speech engine in FOLDER: a virtual environment of the system's
# Python 3 with the pinned packages of requirements.txt beside this script. Quick when FOLDER already holds that
# environment. The new one is built beside FOLDER and moved into its place only once complete, so an interrupted
# set-up never leaves a half environment that looks whole.
#
#   setup_env.sh FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=${1:?usage: setup_env.sh FOLDER}
requirements="$here/requirements.txt"

if [[ -x "$target/bin/python" ]] && cmp -s "$requirements" "$target/ozmi-requirements.txt"; then
    exit 0
fi
python=$(command -v python3 || true)
if [[ -z "$python" ]] || ! "$python" -c 'import venv, ensurepip' 2>/dev/null; then
    echo "setup_env: Python 3 with its venv module is missing; install the Debian packages python3 and python3-venv" >&2
    exit 1
fi

mkdir -p "$(dirname "$target")"
partial="$target.partial"
rm -rf "$partial"
echo "setup_env: making a Python environment in $target"
"$python" -m venv "$partial"
# The packages come pinned, each one, so no resolver runs and every machine gets the same set.
"$partial/bin/python" -m pip install --quiet --disable-pip-version-check --no-input --no-deps \
    --progress-bar off -r "$requirements"
cp "$requirements" "$partial/ozmi-requirements.txt"
# The environment's own scripts name the folder they were made in; it is used only through its interpreter, which
# finds its packages by its own place, so the move is safe.
rm -rf "$target"
mv "$partial" "$target"
echo "setup_env: ready"
