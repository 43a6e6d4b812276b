#!/usr/bin/env bash
# The Windows service under Wine's service control manager: the command line, installation with
# its configuration in the registry, and the running service starting a stand-in app with the
# service's argument and a user's environment, starting it again after it is killed, and ending
# it when the service stops. Installation is refused from a folder that others than the
# administrators may change. Skipped (77) without Wine.
# Usage: service_wine_test.sh <varnik_service.exe> <stand-in app.exe> <set_dacl.exe>
set -u
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
    echo "wine is not installed (Debian packages wine64 and wine)"
    exit 77
fi
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
failures=0
cleanup() {
    wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin"
cp "$1" "$work/bin/varnik_service.exe"
cp "$2" "$work/bin/varnik.exe"
service="$work/bin/varnik_service.exe"
starts=$WINEPREFIX/drive_c/varnik-stand-in.txt

# Wine's own processes (the service manager and the services it starts) live on after the
# command that booted them and keep its output open: every Wine command here reads nothing and
# writes to files, never to a pipe the script waits on.
run() { "$@" </dev/null >"$work/out" 2>"$work/err"; }

# The prefix stays up for the whole test: every new start of it would start the automatic
# services again, and a server that is not persistent shuts the services down a few seconds after
# the last ordinary program ends, which is exactly what happens when the test kills the app.
# The server cannot start before its prefix exists.
run wineboot --init
run wineserver --wait
if ! run wineserver -p; then
    echo "FAIL the Wine server did not stay up: $(cat "$work/err")"
    exit 1
fi

ok() { echo "ok   $1"; }
bad() {
    echo "FAIL $1"
    failures=$((failures + 1))
}

# expect <name> <wanted status> <wanted standard error> -- command...
expect() {
    local name=$1 status=$2 text=$3
    shift 4
    run "$@"
    local rc=$?
    local err
    err=$(tr -d '\r' <"$work/err")
    if [ "$rc" -ne "$status" ] || [ "$err" != "$text" ]; then
        bad "$name: status $rc, wanted $status; said '$err', wanted '$text'"
    else
        ok "$name"
    fi
}

# wait_until <seconds> <command...>
wait_until() {
    local limit=$(($1 * 10))
    shift
    for _ in $(seq 1 "$limit"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
lines() { [ -f "$starts" ] && [ "$(wc -l <"$starts")" -ge "$1" ]; }

run wine winepath -w "$work/bin"
windows_bin=$(tr -d '\r' <"$work/out")
# A process of this test's programs, as Wine names it in the process list.
programs_running() { ps -eo args= | grep -F -- "$windows_bin\\" | grep -qv '^grep'; }
programs_stopped() { ! programs_running; }

usage="usage: varnik-service install | uninstall"
expect "no argument" 2 "$usage" -- wine "$service"
expect "start is no argument of ours" 2 "$usage" -- wine "$service" start

# The service would run as the system account whatever its folder holds: a folder, or a program
# in it, that others may change is refused, and nothing is registered. Wine builds a file's
# access list from its Unix mode (the system, the owner, and Everyone for the bits of others) and
# maps a list it is given back onto the mode, so Everyone is the one stranger it can show;
# Users or Authenticated Users are checked by the unit test of the same rule.
refusal() {
    echo "service operation failed: $1 may be changed by Everyone (S-1-1-0), not only by" \
        "administrators: install the service from a folder that only administrators may change"
}
# open_copy <name>: the service and the app in a folder of their own; prints its Windows path.
open_copy() {
    mkdir -p "$work/$1"
    chmod 0755 "$work/$1"
    cp "$service" "$work/bin/varnik.exe" "$work/$1/"
    run wine winepath -w "$work/$1"
    tr -d '\r' <"$work/out"
}
not_registered() {
    if run wine reg query 'HKLM\System\CurrentControlSet\Services\VarnikHost'; then
        bad "$1: the service was registered all the same"
    fi
}
folder=$(open_copy open-mode)
chmod 0777 "$work/open-mode"
expect "install from a folder everyone may change" 1 "$(refusal "$folder")" -- \
    wine "$work/open-mode/varnik_service.exe" install
not_registered "a folder everyone may change"

folder=$(open_copy open-program)
chmod 0666 "$work/open-program/varnik_service.exe"
expect "install of a program everyone may change" 1 \
    "$(refusal "$folder\varnik_service.exe")" -- wine "$work/open-program/varnik_service.exe" install
not_registered "a program everyone may change"

folder=$(open_copy open-app)
chmod 0666 "$work/open-app/varnik.exe"
expect "install beside an app everyone may change" 1 "$(refusal "$folder\varnik.exe")" -- \
    wine "$work/open-app/varnik_service.exe" install
not_registered "an app everyone may change"

# The same through the access list, set as an administrator's tool sets it.
folder=$(open_copy open-list)
if run wine "$3" "$folder" 'D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)'; then
    expect "install from a folder whose list lets everyone change it" 1 "$(refusal "$folder")" \
        -- wine "$work/open-list/varnik_service.exe" install
    not_registered "a folder whose list lets everyone change it"
else
    bad "the access list could not be set: $(cat "$work/err")"
fi

# The test's own folder (mode 0700) is the installing administrator's alone: accepted.
expect "install" 0 "" -- wine "$service" install

run wine reg query 'HKLM\System\CurrentControlSet\Services\VarnikHost'
config=$(tr -d '\r' <"$work/out")
for wanted in "ImagePath    REG_SZ    \"$windows_bin\\varnik_service.exe\" --service" \
              "DisplayName    REG_SZ    Varnik Remote Desktop Host" \
              "Start    REG_DWORD    0x2" "Type    REG_DWORD    0x10" \
              "ErrorControl    REG_DWORD    0x1"; do
    if grep -qF -- "$wanted" <<<"$config"; then
        ok "registered: $wanted"
    else
        bad "registered: $wanted; the registry has: $config"
    fi
done
expect "install twice" 1 "service operation failed: Service exists." -- wine "$service" install

run wine net start VarnikHost
if wait_until 60 lines 1; then
    read -r first_pid argument profile <"$starts"
    profile=${profile%$'\r'}
    if [ "$argument" = "--service-child" ]; then
        ok "the app is started with --service-child"
    else
        bad "the app was started with '$argument'"
    fi
    case "$profile" in
    'C:\users\'*) ok "the app gets a user's environment ($profile)" ;;
    *) bad "the app's profile folder is '$profile'" ;;
    esac
    run wine taskkill /pid "$first_pid" /f
    if wait_until 30 lines 2; then
        ok "the killed app is started again"
    else
        bad "the killed app was not started again"
    fi
else
    bad "the running service started no app"
fi

run wine net stop VarnikHost
if wait_until 30 programs_stopped; then
    ok "stopping the service ends it and the app"
else
    bad "still running after the service stopped: $(ps -eo args= | grep -F -- "$windows_bin\\")"
fi
[ -f "$starts" ] && [ "$(wc -l <"$starts")" -eq 2 ] || bad "the app was not started exactly twice"

expect "uninstall" 0 "" -- wine "$service" uninstall
expect "uninstall twice" 1 "service operation failed: Service does not exist." -- wine "$service" uninstall

[ "$failures" -eq 0 ]
