#!/usr/bin/env bash
# Exercises varnik-cli as a user would: output, messages and exit statuses.
# Usage: cli_test.sh <path to varnik-cli>
set -u
cli=$1
failures=0
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
unset APPDATA XDG_DATA_HOME USERPROFILE

# expect <name> <wanted status> <wanted text in output or ""> -- command...
expect() {
    local name=$1 status=$2 text=$3
    shift 4
    local output rc
    output=$("$@" 2>&1)
    rc=$?
    if [ "$rc" -ne "$status" ]; then
        echo "FAIL $name: status $rc, wanted $status"; echo "$output" | sed 's/^/    /'
        failures=$((failures + 1))
    elif [ -n "$text" ] && ! grep -qF -- "$text" <<<"$output"; then
        echo "FAIL $name: output lacks '$text'"; echo "$output" | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

invite='HD1-040G0-0820C-20A1G-7104G-M2RC1-M70Z8-51MAH-T99D6-MYMAK-ANBNJ-PTXBX-GP6SB-7D5NP-TVVHE-DTQEY-BVFNZ-Y3RZ5-WZMYQ-VFFY7-SZBXZ-SZFYZ-Y0E5K-XA0R1-00060-N00H9-M460C-10280-11PW0-00000-00000-00000-000DV-0DE2P-Z1T'
answer='HA1-04002-0G30G-2GC1R-81450-P30D1-R7M0G-A28D2-4AHJ7-914MM-JTC9N-74YM2-HA99N-8NAPA-XC5JP-JVBHE-NWQR1-040CP-03H0Y-0800A-97GXX-8'

expect version 0 "varnik-cli 0.1.0+proto" -- "$cli" version
expect "no subcommand" 2 "" -- "$cli"
expect "unknown subcommand" 2 "" -- "$cli" frobnicate

expect "decode invite" 0 "reflexive [2001:db8::1]:443" -- "$cli" code decode "$invite"
expect "decode invite shows expiry" 0 "expires: 2023-11-14 22:13:20 UTC (expired" -- "$cli" code decode "$invite"
expect "decode invite keeps the punch key to itself" 0 "session id: 000102030405060708090a0b0c0d0e0f" -- "$cli" code decode "$invite"
if "$cli" code decode "$invite" | grep -qi "f0f1f2f3"; then
    echo "FAIL the punch key was printed"; failures=$((failures + 1))
fi
expect "decode retyped invite" 0 "host 192.168.1.20:50000" -- "$cli" code decode "$(tr 'A-Z' 'a-z' <<<"$invite" | tr -d '-')"
expect "decode answer" 0 "upnp 203.0.113.7:16384" -- "$cli" code decode "$answer"
expect "decode garbage" 10 "The code is wrong or incomplete." -- "$cli" code decode "HD1-XYZ"
expect "decode nothing" 2 "" -- "$cli" code decode

expect "status without password" 0 "disabled" -- "$cli" unattended status
printf 'short\n' >"$home/short"
expect "too short" 40 "Use at least 8 characters." -- "$cli" unattended set --password-file "$home/short"
expect "missing password file" 1 "cannot read the password" -- "$cli" unattended set --password-file "$home/none"
expect "set from standard input" 0 "unattended access enabled" -- bash -c "printf 'long enough\n' | '$cli' unattended set --password-file -"
expect "status with password" 0 "enabled" -- "$cli" unattended status
expect "clear" 0 "unattended access disabled" -- "$cli" unattended clear
expect "status after clear" 0 "disabled" -- "$cli" unattended status
expect "no terminal" 1 "no terminal" -- setsid "$cli" unattended set </dev/null

expect "connect with a bad code" 10 "closed: The code is wrong or incomplete. (CONN_CODE_INVALID)" -- "$cli" connect --no-stun "HD1-XYZ"

# A host publishes its invite and ends cleanly on Ctrl-C.
out="$home/host.out"
"$cli" host --no-stun --name Pc >"$out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
    grep -q "invite code: HD1-" "$out" && break
    sleep 0.1
done
kill -INT "$pid"
wait "$pid"
rc=$?
if [ "$rc" -ne 0 ] || ! grep -q "^invite expires: " "$out" || [ "$(tail -n 1 "$out")" != "closed" ]; then
    echo "FAIL host until Ctrl-C: status $rc"; sed 's/^/    /' "$out"; failures=$((failures + 1))
else
    echo "ok   host until Ctrl-C"
fi

# Two processes: a host that admits for viewing, a viewer; chat both ways, the viewer ends.
mkfifo "$home/host_in" "$home/viewer_in"
exec 3<>"$home/host_in" 4<>"$home/viewer_in"
"$cli" host --no-stun --name HostPc --approve view <"$home/host_in" >"$home/host2.out" 2>&1 &
host_pid=$!
for _ in $(seq 1 100); do grep -q "invite code:" "$home/host2.out" && break; sleep 0.1; done
code=$(sed -n 's/^invite code: //p' "$home/host2.out")
"$cli" connect --no-stun --name ViewerPc "$code" <"$home/viewer_in" >"$home/viewer.out" 2>&1 &
viewer_pid=$!
for _ in $(seq 1 100); do grep -q "active with" "$home/viewer.out" && break; sleep 0.1; done
echo "hello from viewer" >&4
echo "hello from host" >&3
for _ in $(seq 1 100); do
    grep -q "chat: hello from host" "$home/viewer.out" && grep -q "chat: hello from viewer" "$home/host2.out" && break
    sleep 0.1
done
echo "/quit" >&4
wait "$viewer_pid"; viewer_rc=$?
wait "$host_pid"; host_rc=$?
exec 3>&- 4>&-
host_sas=$(sed -n 's/.*asks to connect; number: //p' "$home/host2.out")
viewer_sas=$(sed -n 's/.*to approve; number: //p' "$home/viewer.out")
if [ "$viewer_rc" -ne 0 ] || [ "$host_rc" -ne 0 ] || [ -z "$host_sas" ] || [ "$host_sas" != "$viewer_sas" ] \
    || ! grep -q 'active with "ViewerPc"; permissions: view' "$home/host2.out" \
    || ! grep -q 'active with "HostPc"; permissions: view' "$home/viewer.out" \
    || ! grep -q "chat: hello from host" "$home/viewer.out" \
    || ! grep -q "chat: hello from viewer" "$home/host2.out" \
    || [ "$(tail -n 1 "$home/host2.out")" != "closed" ]; then
    echo "FAIL two processes: viewer $viewer_rc, host $host_rc"
    sed 's/^/    host: /' "$home/host2.out"; sed 's/^/    viewer: /' "$home/viewer.out"
    failures=$((failures + 1))
else
    echo "ok   two processes chat and end"
fi

expect "full approval needs a password" 2 "needs an unattended-access password" -- "$cli" host --no-stun --approve full

# wait_for <file> <text>: up to 20 seconds for a line with <text> to appear in <file>.
wait_for() {
    for _ in $(seq 1 200); do grep -qF -- "$2" "$1" && return 0; sleep 0.1; done
    return 1
}

# The grant a session's output shows: its permissions once active, "refused" when the host
# refused, or else what it printed last.
grant_of() {
    local active
    # The host's questions end without a line break: its line holds them too.
    active=$(sed -n 's/^\(.*\] \)\?active with ".*"; permissions: //p' "$1")
    if [ -n "$active" ]; then
        echo "$active"
    elif grep -q "(CONN_PEER_REJECTED)$" "$1"; then
        echo "refused"
    else
        echo "unexpected: $(tail -n 1 "$1")"
    fi
}

# One host and one viewer: the host decides by --approve <approve>, or when <approve> is
# "ask:A,B,..." by answering its questions on the terminal with the lines A, B, ...; the viewer
# is named <viewer name>, gives the password in <password file>, or none when that is "", and
# takes the remaining arguments as options. They end when the host refuses or, once both are
# active, the viewer quits. The grant each side shows lands in $host_grant and $viewer_grant;
# the outputs stay in $home/pair_host.out and $home/pair_viewer.out.
run_pair() {
    local approve=$1 password_file=$2 viewer_name=$3
    shift 3
    local approve_option=(--approve "$approve") answers=""
    if [[ $approve == ask:* ]]; then
        approve_option=()
        answers=${approve#ask:}
    fi
    rm -f "$home/pair_host_in" "$home/pair_viewer_in"
    mkfifo "$home/pair_host_in" "$home/pair_viewer_in"
    exec 7<>"$home/pair_host_in" 8<>"$home/pair_viewer_in"
    "$cli" host --no-stun --name HostPc "${approve_option[@]}" <"$home/pair_host_in" \
        >"$home/pair_host.out" 2>&1 &
    local host_pid=$!
    wait_for "$home/pair_host.out" "invite code:"
    local code
    code=$(sed -n 's/^invite code: //p' "$home/pair_host.out")
    local password_option=()
    [ -n "$password_file" ] && password_option=(--password-file "$password_file")
    "$cli" connect --no-stun --name "$viewer_name" "${password_option[@]}" "$@" "$code" \
        <"$home/pair_viewer_in" >"$home/pair_viewer.out" 2>&1 &
    local viewer_pid=$!
    if [ -n "$answers" ] && wait_for "$home/pair_host.out" "asks to connect"; then
        tr ',' '\n' <<<"$answers" >&7
    fi
    for _ in $(seq 1 200); do
        grep -q "^active with" "$home/pair_viewer.out" && grep -q "active with" "$home/pair_host.out" && break
        grep -q "^closed" "$home/pair_viewer.out" && break
        sleep 0.1
    done
    if grep -q "^active with" "$home/pair_viewer.out"; then
        echo "/quit" >&8
    fi
    wait "$viewer_pid"
    wait "$host_pid"
    exec 7>&- 8>&-
    host_grant=$(grant_of "$home/pair_host.out")
    viewer_grant=$(grant_of "$home/pair_viewer.out")
}

# Who gets what: the host's --approve (or its answers on the terminal: admit, control,
# clipboard, files) against the unattended password the viewer gives and what the viewer asks
# for (control always; files unless --no-files; the clipboard only with --clipboard). Only the
# right password admits without asking, and then to what the viewer asked for; --approve full
# refuses a viewer without one; no host grants what the viewer did not ask for.
printf 'the right password\n' >"$home/right"
printf 'a wrong password\n' >"$home/wrong"
expect "password for the approval table" 0 "unattended access enabled" -- "$cli" unattended set --password-file "$home/right"
asked="view, control, files"
everything="view, control, clipboard, files"
while IFS='|' read -r approve password options wanted; do
    file=""
    [ "$password" != no ] && file="$home/$password"
    # shellcheck disable=SC2086
    run_pair "$approve" "$file" ViewerPc $options
    if [ "$host_grant" != "$wanted" ] || [ "$viewer_grant" != "$wanted" ]; then
        echo "FAIL --approve $approve, $password password, viewer '$options': host '$host_grant', viewer '$viewer_grant', wanted '$wanted'"
        sed 's/^/    host: /' "$home/pair_host.out"; sed 's/^/    viewer: /' "$home/pair_viewer.out"
        failures=$((failures + 1))
    else
        echo "ok   --approve $approve, $password password, viewer '$options': $wanted on both sides"
    fi
done <<TABLE
none|no||refused
none|wrong||refused
none|right||$asked
none|right|--clipboard|$everything
view|no|--clipboard|view
view|wrong||refused
view|right||$asked
view|right|--clipboard --no-files|view, control, clipboard
full|no||refused
full|wrong||refused
full|right||$asked
full|right|--clipboard|$everything
ask:y,y,y,y|no||$asked
ask:y,n,y,n|no|--clipboard|view, clipboard
ask:y,y,n,y|no|--clipboard|view, control, files
ask:y,y,y,y|no|--no-files|view, control
ask:n|no|--clipboard|refused
TABLE
# Files both ways between two processes with every permission (the viewer gives the password):
# offers are accepted by --accept-files, stored in --download-folder, and equal to what was sent.
head -c 1000000 /dev/urandom >"$home/to_host.bin"
head -c 300000 /dev/urandom >"$home/to_viewer.bin"
rm -f "$home/files_host_in" "$home/files_viewer_in"
mkfifo "$home/files_host_in" "$home/files_viewer_in"
exec 5<>"$home/files_host_in" 6<>"$home/files_viewer_in"
"$cli" host --no-stun --name HostPc --approve full --accept-files --download-folder "$home/host_dl" \
    <"$home/files_host_in" >"$home/files_host.out" 2>&1 &
files_host_pid=$!
wait_for "$home/files_host.out" "invite code:"
code=$(sed -n 's/^invite code: //p' "$home/files_host.out")
"$cli" connect --no-stun --name ViewerPc --password-file "$home/right" --accept-files \
    --download-folder "$home/viewer_dl" "$code" <"$home/files_viewer_in" >"$home/files_viewer.out" 2>&1 &
files_viewer_pid=$!
wait_for "$home/files_viewer.out" "active with" && wait_for "$home/files_host.out" "active with"
echo "/send $home/to_host.bin" >&6
echo "/send $home/to_viewer.bin" >&5
wait_for "$home/files_viewer.out" "file 2: sent" && wait_for "$home/files_host.out" "file 1: sent"
echo "/quit" >&6
wait "$files_viewer_pid"; files_viewer_rc=$?
wait "$files_host_pid"; files_host_rc=$?
exec 5>&- 6>&-
if [ "$files_viewer_rc" -ne 0 ] || [ "$files_host_rc" -ne 0 ] \
    || ! grep -qF "file offer 2: to_host.bin (1000000 bytes)" "$home/files_host.out" \
    || ! grep -qF "file 2: saved $home/host_dl/to_host.bin" "$home/files_host.out" \
    || ! grep -qF "file 1: saved $home/viewer_dl/to_viewer.bin" "$home/files_viewer.out" \
    || ! cmp -s "$home/to_host.bin" "$home/host_dl/to_host.bin" \
    || ! cmp -s "$home/to_viewer.bin" "$home/viewer_dl/to_viewer.bin"; then
    echo "FAIL files both ways: viewer $files_viewer_rc, host $files_host_rc"
    sed 's/^/    host: /' "$home/files_host.out"; sed 's/^/    viewer: /' "$home/files_viewer.out"
    failures=$((failures + 1))
else
    echo "ok   files both ways with --accept-files and --download-folder"
fi

expect "unreadable password file of a viewer" 1 "cannot read the password" -- "$cli" connect --no-stun --password-file "$home/none" "$invite"
"$cli" unattended clear >/dev/null

# A viewer's name that would clear the screen and fake a line of its own is shown escaped, on
# the one line that asks for approval; no escape character reaches the host's terminal.
run_pair view "" $'Evil\e[2J\e[H\nnumber: 000 000'
asking='viewer "Evil\x1b[2J\x1b[H\nnumber: 000 000" asks to connect; number: '
if [ "$host_grant" != view ] || [ "$(grep -cF -- "$asking" "$home/pair_host.out")" -ne 1 ] \
    || grep -q $'\e' "$home/pair_host.out" || grep -q '^number: 000 000' "$home/pair_host.out"; then
    echo "FAIL the peer's name is printed escaped"; sed 's/^/    host: /' "$home/pair_host.out"
    failures=$((failures + 1))
else
    echo "ok   the peer's name is printed escaped"
fi

expect "monitors without a display" 0 "no monitor found" -- env -u DISPLAY "$cli" monitors

# Screen sharing from a private Xvfb display: the monitor is listed, and a host started with
# --share sends its screen to a viewer that writes the picture as PNG.
if command -v Xvfb >/dev/null 2>&1; then
    Xvfb -screen 0 640x480x24 -nolisten tcp -displayfd 9 9>"$home/display" >"$home/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do [ -s "$home/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(head -n 1 "$home/display")"
    expect "monitors on Xvfb" 0 "0: " -- "$cli" monitors
    expect "monitor size and primary" 0 "640x480 (primary)" -- "$cli" monitors
    expect "share a monitor that does not exist" 2 "" -- "$cli" host --no-stun --monitor x

    mkfifo "$home/host3_in" "$home/viewer3_in"
    exec 5<>"$home/host3_in"
    exec 6<>"$home/viewer3_in"
    "$cli" host --no-stun --approve view --share --monitor 0 <"$home/host3_in" >"$home/host3.out" 2>&1 &
    host_pid=$!
    for _ in $(seq 1 100); do grep -q "invite code:" "$home/host3.out" && break; sleep 0.1; done
    code=$(sed -n 's/^invite code: //p' "$home/host3.out")
    "$cli" connect --no-stun --save-picture "$home/screen.png" "$code" <"$home/viewer3_in" >"$home/viewer3.out" 2>&1 &
    viewer_pid=$!
    # A still screen is sent again once a second; the status line follows a second of updates.
    for _ in $(seq 1 300); do
        [ -s "$home/screen.png" ] && grep -q "^screen: " "$home/viewer3.out" && break
        sleep 0.1
    done
    echo "/quit" >&6
    wait "$viewer_pid"; viewer_rc=$?
    wait "$host_pid"; host_rc=$?
    exec 5>&- 6>&-
    # The PNG's own header says how large the picture is.
    size=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "not a PNG")' "$home/screen.png" 2>&1)
    if [ "$viewer_rc" -ne 0 ] || [ "$host_rc" -ne 0 ] || [ "$size" != "640x480" ] \
        || ! grep -q "^sharing the screen" "$home/host3.out" \
        || ! grep -q "^screen: .* fps, .*640x480" "$home/viewer3.out"; then
        echo "FAIL shared screen reaches the viewer's PNG: viewer $viewer_rc, host $host_rc, picture $size"
        sed 's/^/    host: /' "$home/host3.out"; sed 's/^/    viewer: /' "$home/viewer3.out"
        failures=$((failures + 1))
    else
        echo "ok   shared screen reaches the viewer's PNG ($size)"
    fi
    kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null
    unset DISPLAY
else
    echo "skip screen sharing: Xvfb is not installed"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
