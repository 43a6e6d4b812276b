#!/usr/bin/env bash
# The host service end to end on Linux, on a private Xvfb display (run it in a private network
# namespace): varnik_service --service starts the desktop app that sits next to it; with an
# unattended password set, the app hosts by itself. A viewer given the code from invite.txt and
# the password is admitted with nobody approving and receives the screen; after it leaves, a new
# code is in the file. Stopping the service ends the app, which takes the file away.
# Usage: service_e2e_test.sh <varnik_service> <varnik-cli>
set -u
service=$1
cli=$2
work=$(mktemp -d)
xvfb_pid=""
service_pid=""
viewer_pid=""
app_pids=""

cleanup() {
    [ -n "$viewer_pid" ] && kill -9 "$viewer_pid" 2>/dev/null
    if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
        app_pids=$(pgrep -P "$service_pid")
        kill -9 "$service_pid" 2>/dev/null
    fi
    for pid in $app_pids; do kill -9 "$pid" 2>/dev/null; done
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL $1"
    for log in service viewer; do
        [ -f "$work/$log.log" ] && sed "s/^/    $log: /" "$work/$log.log" | tail -n 40
    done
    exit 1
}

# wait_until <seconds> <command...>: true once the command succeeds within the time.
wait_until() {
    local limit=$(($1 * 10))
    shift
    for _ in $(seq 1 "$limit"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME=$work/home
export XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
export XDG_RUNTIME_DIR=$work/run
unset APPDATA USERPROFILE WAYLAND_DISPLAY VARNIK_SERVICE_APP
# Software drawing on Xvfb; Qt's start-up allocations live until exit.
export QT_QUICK_BACKEND=software ASAN_OPTIONS=detect_leaks=0
invite=$XDG_DATA_HOME/Varnik/invite.txt

Xvfb -displayfd 9 -screen 0 1280x720x24 -nolisten tcp -noreset 9>"$work/display" \
    >/dev/null 2>&1 &
xvfb_pid=$!
wait_until 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"

printf 'the owner password\n' >"$work/password"
"$cli" unattended set --password-file "$work/password" >/dev/null || fail "unattended set"

"$service" --service >"$work/service.log" 2>&1 &
service_pid=$!

# A sanitized app on a loaded machine takes its time to start and gather its addresses.
wait_until 180 test -s "$invite" || fail "no invite code in $invite"
echo "ok   the app started by the service hosts by itself"
[ "$(stat -c %a "$invite")" = 600 ] || fail "invite.txt is $(stat -c %a "$invite"), not 600"
first=$(head -n 1 "$invite")
case "$first" in HD1*) ;; *) fail "invite.txt holds '$first'" ;; esac
echo "ok   invite.txt holds the code, owner-only"

mkfifo "$work/viewer_in"
exec 8<>"$work/viewer_in"
"$cli" connect --no-stun --name Owner --clipboard --password-file "$work/password" "$first" \
    <"$work/viewer_in" >"$work/viewer.log" 2>&1 &
viewer_pid=$!
wait_until 90 grep -q '^active with' "$work/viewer.log" || fail "the viewer was not admitted"
grep -q '^active with ".*"; permissions: view, control, clipboard, files$' "$work/viewer.log" \
    || fail "the viewer was not given every permission"
echo "ok   the viewer with the password is admitted with nobody approving"
[ ! -e "$invite" ] || fail "the used code is still in invite.txt"
wait_until 60 grep -q '^screen: ' "$work/viewer.log" || fail "the viewer got no screen"
echo "ok   the host shares its screen by itself"

echo /quit >&8
wait_until 30 sh -c "! kill -0 $viewer_pid 2>/dev/null" || fail "the viewer did not end"
wait "$viewer_pid"
viewer_pid=""
exec 8>&-

wait_until 120 sh -c "test -s '$invite' && ! grep -qxF '$first' '$invite'" \
    || fail "no new invite code after the viewer left"
echo "ok   after the viewer left, a new code is in invite.txt"

app_pids=$(pgrep -P "$service_pid")
[ -n "$app_pids" ] || fail "no app under the service"
kill -TERM "$service_pid"
wait_until 30 sh -c "! kill -0 $service_pid 2>/dev/null" || fail "the service did not stop"
wait "$service_pid"
status=$?
service_pid=""
[ "$status" -eq 0 ] || fail "the service exited with $status"
for pid in $app_pids; do
    ! kill -0 "$pid" 2>/dev/null || fail "the app outlived the service"
done
[ ! -e "$invite" ] || fail "invite.txt is left after the app stopped"
echo "ok   stopping the service ends the app, which removes invite.txt"
