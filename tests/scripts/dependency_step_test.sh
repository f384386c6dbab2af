#!/usr/bin/env bash
# What ./run.sh and ./test.sh would install on a machine that has none of Ozmi's packages. apt-get, sudo,
# dpkg-query and cmake are replaced by recorders on PATH, so nothing is installed and nothing is built: the first
# cmake call ends the script under test. Runs on copies of the scripts, never in the source tree.
#
#   dependency_step_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The unprivileged case below runs as another user, who must be able to read the copies and write the records.
chmod 755 "$work"

tree=$work/tree
mkdir -p "$tree/scripts"
cp "$source_dir/run.sh" "$source_dir/test.sh" "$tree/"
cp -r "$source_dir/scripts/setup-deps" "$source_dir/scripts/deps" "$tree/scripts/"

stubs=$work/stubs
records=$work/records
mkdir -p "$stubs" "$records"
chmod 777 "$records"
record() { # record NAME BODY: a stub that appends its arguments to records/NAME, then runs BODY
    printf '#!/bin/bash\necho "$*" >>%q/%s\n%s\n' "$records" "$1" "$2" >"$stubs/$1"
    chmod 755 "$stubs/$1"
}
record apt-get 'exit 0'
record sudo 'exec "$@"'
# Reports every package as absent, unless FAKE_ALL_INSTALLED is set.
record dpkg-query '[[ -n "${FAKE_ALL_INSTALLED:-}" ]] && { printf "install ok installed"; exit 0; }; exit 1'
record cmake 'exit 1'
# The local engine's Python environment is made by a script of the tree; here it only records where.
mkdir -p "$tree/src/speech/local"
printf '#!/bin/bash\necho "$*" >>%q/setup_env\n' "$records" >"$tree/src/speech/local/setup_env.sh"
chmod 755 "$tree/src/speech/local/setup_env.sh"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# run_script NAME SCRIPT [env...]: runs the script with the recorders first on PATH; its output lands in
# $work/NAME.out.
run_script() {
    local name=$1 script=$2
    shift 2
    rm -f "$records"/*
    env "$@" PATH="$stubs:$PATH" "$tree/$script" >"$work/$name.out" 2>&1 || true
}

installed() { # the packages of the recorded "apt-get install" call, one a line
    grep -h '^install ' "$records/apt-get" 2>/dev/null | tr ' ' '\n' | grep -v -e '^install$' -e '^-' | sort -u
}

expect_packages() { # expect_packages CASE present|absent PACKAGE...
    local case=$1 want=$2
    shift 2
    local list
    list=$(installed)
    for package in "$@"; do
        if grep -qx -- "$package" <<<"$list"; then
            [[ "$want" == present ]] || fail "$case installs $package"
        else
            [[ "$want" == absent ]] || fail "$case does not install $package"
        fi
    done
}

program_packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-qpa-plugins libsqlitecpp-dev libsqlite3-dev
    qt6-websockets-dev qt6-multimedia-dev libcurl4-openssl-dev nlohmann-json3-dev libx11-dev libxtst-dev libxcb1-dev
    libxcb-keysyms1-dev xdotool wmctrl xclip fonts-dejavu-core ca-certificates python3 python3-venv)
test_only_packages=(xvfb openbox trayer pulseaudio pulseaudio-utils xterm clang libclang-rt-14-dev libgtest-dev
    libgmock-dev libbenchmark-dev libcpp-httplib-dev espeak-ng sox)

# run.sh on a bare machine: what the program needs, nothing the tests alone need, then the build of the program
# alone.
run_script run run.sh
expect_packages run.sh present "${program_packages[@]}"
expect_packages run.sh absent "${test_only_packages[@]}"
grep -q -- '--no-install-recommends' "$records/apt-get" || fail "run.sh installs the recommended packages too"
grep -qx -- '--preset program' "$records/cmake" 2>/dev/null ||
    grep -qx -- '--build --preset program' "$records/cmake" 2>/dev/null ||
    fail "run.sh does not build the program preset: $(cat "$records/cmake" 2>/dev/null)"

# The local engine's environment goes where the program looks for it, the tests' into the build tree.
run_script data run.sh FAKE_ALL_INSTALLED=1 HOME=/home/someone XDG_DATA_HOME=
grep -qx -- '/home/someone/.local/share/ozmi/python' "$records/setup_env" 2>/dev/null ||
    fail "run.sh makes the local engine's environment elsewhere: $(cat "$records/setup_env" 2>/dev/null)"

# test.sh installs both kinds.
run_script test test.sh
expect_packages test.sh present "${program_packages[@]}" "${test_only_packages[@]}"
grep -qx -- 'build/local-python' "$records/setup_env" 2>/dev/null ||
    fail "test.sh makes the tests' environment elsewhere: $(cat "$records/setup_env" 2>/dev/null)"

# With everything present, nothing is installed and no root rights are asked for.
run_script complete run.sh FAKE_ALL_INSTALLED=1
[[ ! -e "$records/apt-get" && ! -e "$records/sudo" ]] || fail "run.sh with every package present calls apt-get or sudo"
[[ -e "$records/cmake" ]] || fail "run.sh with every package present does not go on to the build"

# Neither root nor sudo: run.sh names the command that installs what is missing, installs nothing and stops
# before the build. PATH holds only what the scripts need, and no sudo.
bare=$work/bare
mkdir -p "$bare"
for tool in bash cat dirname grep sed sort; do
    ln -s "$(command -v "$tool")" "$bare/$tool"
done
ln -s "$stubs/apt-get" "$stubs/dpkg-query" "$stubs/cmake" "$bare/"
as_user=()
((EUID != 0)) || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
rm -f "$records"/*
status=0
"${as_user[@]}" env -i PATH="$bare" HOME="$work" "$tree/run.sh" >"$work/unprivileged.out" 2>&1 || status=$?
((status != 0)) || fail "run.sh without root or sudo succeeds"
[[ ! -e "$records/apt-get" ]] || fail "run.sh without root or sudo calls apt-get"
[[ ! -e "$records/cmake" ]] || fail "run.sh without root or sudo goes on to the build"
command_line=$(grep -o 'apt-get install --no-install-recommends .*' "$work/unprivileged.out" || true)
for package in ca-certificates qt6-base-dev cmake; do
    grep -qw -- "$package" <<<"$command_line" || fail "run.sh without root or sudo does not name $package to install"
done
for package in xvfb pulseaudio libgtest-dev; do
    ! grep -qw -- "$package" <<<"$command_line" || fail "run.sh without root or sudo names $package to install"
done

if ((failures > 0)); then
    for out in "$work"/*.out; do
        echo "--- $(basename "$out")" >&2
        cat "$out" >&2
    done
    exit 1
fi
echo "dependency step: all cases passed"
