#!/usr/bin/env bash
# varnik-cli's --accept-files takes offers without asking only up to --accept-files-limit bytes
# in a session: an offer that would pass the limit is printed and waits for /accept, a smaller
# one that still fits is taken, and /accept takes the waiting one.
# Usage: accept_limit_test.sh <path to varnik-cli>
set -u
cli=$1
failures=0
home=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home
unset APPDATA XDG_DATA_HOME USERPROFILE

fail() {
    echo "FAIL $1"
    failures=$((failures + 1))
}

# wait_for <file> <text>: up to 20 seconds for a line with <text> to appear in <file>.
wait_for() {
    for _ in $(seq 1 200); do grep -qF -- "$2" "$1" && return 0; sleep 0.1; done
    return 1
}

# The viewer gives the unattended password, so it is admitted with the file permission it asks
# for without a question on the host's terminal.
printf 'the right password\n' >"$home/password"
"$cli" unattended set --password-file "$home/password" >/dev/null || fail "unattended set"
head -c 1000000 /dev/urandom >"$home/first.bin"
head -c 1000000 /dev/urandom >"$home/second.bin"
head -c 400000 /dev/urandom >"$home/third.bin"

mkfifo "$home/host_in" "$home/viewer_in"
exec 3<>"$home/host_in" 4<>"$home/viewer_in"
"$cli" host --no-stun --name HostPc --approve full --accept-files --accept-files-limit 1500000 \
    --download-folder "$home/dl" <"$home/host_in" >"$home/host.out" 2>&1 &
host_pid=$!
pids+=($host_pid)
wait_for "$home/host.out" "invite code:" || fail "the host printed no invite code"
code=$(sed -n 's/^invite code: //p' "$home/host.out")
"$cli" connect --no-stun --name ViewerPc --password-file "$home/password" "$code" \
    <"$home/viewer_in" >"$home/viewer.out" 2>&1 &
viewer_pid=$!
pids+=($viewer_pid)
wait_for "$home/viewer.out" "active with" && wait_for "$home/host.out" "active with" \
    || fail "the session did not become active"

# 1 000 000 bytes are taken; 1 000 000 more would pass the limit; 400 000 more still fit.
echo "/send $home/first.bin" >&4
wait_for "$home/host.out" "file 2: saved" || fail "the first file was not taken"
echo "/send $home/second.bin" >&4
wait_for "$home/host.out" "accept with /accept 4" || fail "the second offer was not left to /accept"
echo "/send $home/third.bin" >&4
wait_for "$home/host.out" "file 6: saved" || fail "the third file, which fits, was not taken"
[ -e "$home/dl/second.bin" ] && fail "the second file was stored without /accept"
grep -qF "file offer 4 waits for an answer: with it, the files --accept-files took in this session would pass 1500000 bytes" \
    "$home/host.out" || fail "the host did not say why the second offer waits"
echo "/accept 4" >&3
wait_for "$home/host.out" "file 4: saved" || fail "/accept did not take the waiting offer"

echo "/quit" >&4
wait "$viewer_pid"; viewer_rc=$?
wait "$host_pid"; host_rc=$?
exec 3>&- 4>&-
[ "$viewer_rc" -eq 0 ] && [ "$host_rc" -eq 0 ] || fail "exit status: viewer $viewer_rc, host $host_rc"
for name in first second third; do
    cmp -s "$home/$name.bin" "$home/dl/$name.bin" || fail "$name.bin arrived different or not at all"
done

if [ "$failures" -ne 0 ]; then
    sed 's/^/    host: /' "$home/host.out"
    sed 's/^/    viewer: /' "$home/viewer.out"
    echo "$failures failure(s)"
    exit 1
fi
echo "ok   --accept-files takes offers up to --accept-files-limit and leaves the rest to /accept"
