#!/usr/bin/env bash
# What the test command changes on the machine lasts only as long as the run.
#
#   leaves_no_trace_test.sh SOURCE_DIR port     the reserved-ports list, inside a network namespace of its own
#                                               (the list is the namespace's, so the machine's is never touched)
#   leaves_no_trace_test.sh SOURCE_DIR wayland  the system user scripts/waylandsession makes for a root caller
#
# Both need root; without it they print a note and pass, since nothing is changed then either.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
what=$2

if ((EUID != 0)); then
    echo "SKIPPED: only a root run changes the machine"
    exit 0
fi

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=1
}

case $what in
port)
    if ! unshare --net true 2>/dev/null; then
        echo "SKIPPED: no network namespace may be made here"
        exit 0
    fi
    reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
    # in_namespace START COMMAND...: in a namespace of its own, the list set to START, then COMMAND, and what the
    # list was before and after it.
    in_namespace() {
        unshare --net bash -c '
            set -u
            reserved=$1 start=$2
            shift 2
            echo "$start" >"$reserved"
            before=$(cat "$reserved")
            status=0
            "$@" || status=$?
            echo "before=$before"
            echo "after=$(cat "$reserved")"
            echo "status=$status"' _ "$reserved" "$@"
    }
    # The list empty, holding other ports, and holding the port already; the command failing, and killed.
    for start in "" "1000,2000-2010" "1000,44445,2000"; do
        out=$(in_namespace "$start" "$source_dir/scripts/with-reserved-port" 44445 sh -c "cat $reserved; exit 3")
        during=$(sed -n 1p <<<"$out")
        [[ ",$during," == *",44445,"* ]] || fail "44445 is not reserved during the run (\"$during\")"
        [[ $(grep '^before=' <<<"$out") == "$(grep '^after=' <<<"$out" | sed 's/^after/before/')" ]] ||
            fail "the list is not as it was afterwards: $out"
        grep -qx 'status=3' <<<"$out" || fail "the command's exit status is lost: $out"
    done
    out=$(in_namespace 1000 "$source_dir/scripts/with-reserved-port" 44445 sh -c 'kill -TERM $PPID; sleep 5')
    grep -qx 'after=1000' <<<"$out" || fail "a run ended from outside leaves the port reserved: $out"
    ;;
wayland)
    user=ozmi-wl-check-$$
    ! id -u "$user" >/dev/null 2>&1 || { echo "the user $user is there already" >&2; exit 1; }
    inside=$(OZMI_WAYLAND_USER=$user "$source_dir/scripts/waylandsession" sh -c \
        'id -u "$1" >/dev/null && echo "user there"; ps -o user= -C sway' _ "$user" 2>&1) || fail "the session failed: $inside"
    grep -q 'user there' <<<"$inside" || fail "the compositor's user was not made: $inside"
    if id -u "$user" >/dev/null 2>&1; then
        fail "the user $user outlived the run"
        userdel "$user" || true
    fi
    getent group "$user" >/dev/null && fail "the group $user outlived the run"
    # A user that was there before the run is the machine's and stays.
    useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
    OZMI_WAYLAND_USER=$user "$source_dir/scripts/waylandsession" true || fail "the session failed with the user there"
    id -u "$user" >/dev/null 2>&1 || fail "a user that was there before the run was removed"
    userdel "$user" || true
    ;;
*)
    echo "usage: leaves_no_trace_test.sh SOURCE_DIR port|wayland" >&2
    exit 2
    ;;
esac
exit "$failures"
