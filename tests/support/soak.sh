#!/usr/bin/env bash
# A long session between two varnik-cli processes, each in a network namespace of its own joined
# by one veth pair that drops 1 % of the datagrams each way (iptables statistic). The host shares
# a private Xvfb display on which ffplay plays a moving test pattern; both sides chat every second
# and send each other a file every minute. Every minute it prints the resident memory and the open
# descriptors of both processes, and the chat lines and files delivered so far.
#
# It fails when either side's resident memory grows by more than 10 % over its value at the end
# of minute five (or its descriptors by more than 10), when chat lines, files (compared by
# SHA-256) or the picture stop arriving, when either process ends early, or when at the end either
# exits non-zero or its sanitizers report anything (leaks included).
#
# Usage (as root): soak.sh <path to varnik-cli> [MINUTES] [RESULTS FOLDER]
# The logs and the per-minute curve (curve.csv) stay in the results folder.
set -u
cli=$(realpath "$1")
minutes=${2:-60}
results=${3:-$(pwd)/soak-$(date +%Y%m%d-%H%M%S)}
settle_minutes=5          # memory is compared with its value at the end of this minute
file_bytes=$((2 * 1024 * 1024))
chat_lag=10               # lines a side may still have in flight at a minute's end

if [ "$(id -u)" -ne 0 ]; then
    echo "soak: needs root for its network namespaces" >&2
    exit 2
fi
case $minutes in '' | *[!0-9]* | 0) echo "soak: MINUTES must be a whole number above 0" >&2; exit 2 ;; esac

mkdir -p "$results"
work=$(mktemp -d)
tag=vsoak$$
host_ns=$tag-host
viewer_ns=$tag-viewer
pids=()
failures=0

cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    ip netns del "$host_ns" 2>/dev/null
    ip netns del "$viewer_ns" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
unset APPDATA XDG_DATA_HOME USERPROFILE DISPLAY

fail() {
    echo "soak: FAIL $*"
    failures=$((failures + 1))
}

# For commands in the foreground; a background process is started with "ip netns exec" itself,
# so that $! is the process and not a subshell.
in_host() { ip netns exec "$host_ns" "$@"; }
in_viewer() { ip netns exec "$viewer_ns" "$@"; }

# wait_for <file> <text>: up to 60 seconds for a line with <text>.
wait_for() {
    for _ in $(seq 1 600); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# ---- the network: two namespaces, one veth pair, 1 % loss on each side's way out ----
ip netns add "$host_ns" && ip netns add "$viewer_ns" || { echo "soak: cannot create namespaces" >&2; exit 1; }
ip link add soak-h netns "$host_ns" type veth peer name soak-v netns "$viewer_ns"
in_host ip addr add 192.0.2.1/24 dev soak-h
in_viewer ip addr add 192.0.2.2/24 dev soak-v
for ns in "$host_ns" "$viewer_ns"; do
    ip -n "$ns" link set lo up
done
in_host ip link set soak-h up
in_viewer ip link set soak-v up
in_host iptables -A OUTPUT -o soak-h -p udp -m statistic --mode random --probability 0.01 -j DROP
in_viewer iptables -A OUTPUT -o soak-v -p udp -m statistic --mode random --probability 0.01 -j DROP

# ---- the host's display with a moving picture ----
ip netns exec "$host_ns" Xvfb -screen 0 640x480x24 -nolisten tcp -displayfd 9 9>"$work/display" \
    >"$results/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "soak: Xvfb did not start" >&2; exit 1; }
display=":$(head -n 1 "$work/display")"
ip netns exec "$host_ns" env DISPLAY="$display" SDL_AUDIODRIVER=dummy ffplay -loglevel error -nostats -an \
    -noborder -left 0 -top 0 -x 640 -y 480 -f lavfi -i "testsrc2=size=640x480:rate=15" \
    >"$results/ffplay.log" 2>&1 </dev/null &
pids+=($!)

# ---- host and viewer; their standard input through fds 3 (host) and 4 (viewer) ----
mkdir -p "$work/host.home" "$work/viewer.home" "$results/host.downloads" \
    "$results/viewer.downloads" "$work/files"
printf 'soak password 1\n' >"$work/password"
HOME=$work/host.home "$cli" unattended set --password-file "$work/password" >/dev/null \
    || { echo "soak: cannot set the unattended password" >&2; exit 1; }
mkfifo "$work/host.in" "$work/viewer.in"
exec 3<>"$work/host.in" 4<>"$work/viewer.in"

# No sound server for the host: its sound stays off, and nothing starts one.
ip netns exec "$host_ns" env HOME="$work/host.home" DISPLAY="$display" PULSE_SERVER="unix:$work/no-sound-server" \
    "$cli" host --no-stun --name SoakHost --approve full --share --accept-files \
    --download-folder "$results/host.downloads" \
    <"$work/host.in" >"$results/host.out" 2>"$results/host.err" &
host_pid=$!
pids+=($host_pid)
wait_for "$results/host.out" "invite code:" || { echo "soak: no invite code" >&2; exit 1; }
code=$(sed -n 's/^invite code: //p' "$results/host.out")
ip netns exec "$viewer_ns" env HOME="$work/viewer.home" "$cli" connect --no-stun --name SoakViewer --no-audio \
    --password-file "$work/password" --accept-files --download-folder "$results/viewer.downloads" \
    --save-picture "$results/screen.png" --save-every 5 "$code" \
    <"$work/viewer.in" >"$results/viewer.out" 2>"$results/viewer.err" &
viewer_pid=$!
pids+=($viewer_pid)
wait_for "$results/viewer.out" "active with" && wait_for "$results/host.out" "sharing the screen" \
    || { echo "soak: the session did not become active" >&2; exit 1; }

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
chats_from() { grep -c "^chat: $1 says " "$results/$2.out"; }

# files_check <sender> <receiver> <count>: the first <count> files of <sender> are saved by
# <receiver> with the same SHA-256.
files_check() {
    local sender=$1 receiver=$2 count=$3 saved i path
    mapfile -t saved < <(sed -n 's/^file [0-9]*: saved //p' "$results/$receiver.out")
    for ((i = 1; i <= count; i++)); do
        path=${saved[$((i - 1))]:-}
        if [ -z "$path" ]; then
            fail "file $i from the $sender has not arrived"
            return
        fi
        if [ "$(sha256sum <"$work/files/$sender-$i.bin")" != "$(sha256sum <"$path")" ]; then
            fail "file $i from the $sender arrived with another SHA-256 ($path)"
        fi
    done
}

send_files() {
    local n=$1 side
    for side in host viewer; do
        head -c "$file_bytes" /dev/urandom >"$work/files/$side-$n.bin"
    done
    echo "/send $work/files/host-$n.bin" >&3
    echo "/send $work/files/viewer-$n.bin" >&4
}

echo "soak: $minutes minutes; results in $results"
echo "minute,host_rss_kib,viewer_rss_kib,host_fds,viewer_fds,chat_host_to_viewer,chat_viewer_to_host,files_host_to_viewer,files_viewer_to_host" \
    >"$results/curve.csv"
printf '%6s %13s %15s %8s %10s %14s %14s %6s\n' minute "host RSS MiB" "viewer RSS MiB" \
    "host fds" "viewer fds" "chat h>v" "chat v>h" files

sent=0
files_sent=0
picture=""
base_host_rss=0 base_viewer_rss=0 base_host_fds=0 base_viewer_fds=0
start=${EPOCHREALTIME%.*}
send_files 1
files_sent=1
for ((minute = 1; minute <= minutes && failures == 0; minute++)); do
    # A chat line each way every second until the minute is over.
    while [ "$sent" -lt $((minute * 60)) ]; do
        sent=$((sent + 1))
        echo "host says $sent" >&3
        echo "viewer says $sent" >&4
        # The next line is due a whole number of seconds after the start.
        wait_us=$(((start + sent) * 1000000 - ${EPOCHREALTIME/./}))
        [ "$wait_us" -le 0 ] || sleep "$(printf '%d.%06d' $((wait_us / 1000000)) $((wait_us % 1000000)))"
    done
    for pid in $host_pid $viewer_pid; do
        kill -0 "$pid" 2>/dev/null || fail "a varnik-cli process ended early (pid $pid)"
    done
    [ "$failures" -eq 0 ] || break

    host_rss=$(rss_kib $host_pid) viewer_rss=$(rss_kib $viewer_pid)
    host_fds=$(fds $host_pid) viewer_fds=$(fds $viewer_pid)
    to_viewer=$(chats_from host viewer) to_host=$(chats_from viewer host)
    files_check host viewer "$files_sent"
    files_check viewer host "$files_sent"
    echo "$minute,$host_rss,$viewer_rss,$host_fds,$viewer_fds,$to_viewer,$to_host,$files_sent,$files_sent" \
        >>"$results/curve.csv"
    printf '%6d %13s %15s %8d %10d %8d/%-5d %8d/%-5d %6d\n' "$minute" \
        "$(mib "$host_rss")" "$(mib "$viewer_rss")" "$host_fds" \
        "$viewer_fds" "$to_viewer" "$sent" "$to_host" "$sent" "$files_sent"

    [ "$to_viewer" -ge $((sent - chat_lag)) ] || fail "chat to the viewer lags: $to_viewer of $sent"
    [ "$to_host" -ge $((sent - chat_lag)) ] || fail "chat to the host lags: $to_host of $sent"
    # The viewer rewrites its picture every 5 s while it changes.
    now_picture=$(sha256sum <"$results/screen.png" 2>/dev/null)
    [ -n "$now_picture" ] && [ "$now_picture" != "$picture" ] \
        || fail "the viewer's picture did not change in minute $minute"
    picture=$now_picture

    if [ "$minute" -eq "$settle_minutes" ]; then
        base_host_rss=$host_rss base_viewer_rss=$viewer_rss
        base_host_fds=$host_fds base_viewer_fds=$viewer_fds
    elif [ "$minute" -gt "$settle_minutes" ]; then
        [ $((host_rss * 10)) -le $((base_host_rss * 11)) ] \
            || fail "host memory grew from $base_host_rss KiB to $host_rss KiB"
        [ $((viewer_rss * 10)) -le $((base_viewer_rss * 11)) ] \
            || fail "viewer memory grew from $base_viewer_rss KiB to $viewer_rss KiB"
        [ "$host_fds" -le $((base_host_fds + 10)) ] \
            || fail "host descriptors grew from $base_host_fds to $host_fds"
        [ "$viewer_fds" -le $((base_viewer_fds + 10)) ] \
            || fail "viewer descriptors grew from $base_viewer_fds to $viewer_fds"
    fi
    if [ "$minute" -lt "$minutes" ]; then
        files_sent=$((files_sent + 1))
        send_files "$files_sent"
    fi
done

# ---- the end: the last lines and files arrive, the viewer leaves, both exit cleanly ----
if [ "$failures" -eq 0 ]; then
    for _ in $(seq 1 30); do
        [ "$(chats_from host viewer)" -ge "$sent" ] && [ "$(chats_from viewer host)" -ge "$sent" ] && break
        sleep 1
    done
    [ "$(chats_from host viewer)" -eq "$sent" ] || fail "chat to the viewer: $(chats_from host viewer) of $sent"
    [ "$(chats_from viewer host)" -eq "$sent" ] || fail "chat to the host: $(chats_from viewer host) of $sent"
fi
echo "/quit" >&4
statuses=()
for pid in $viewer_pid $host_pid; do
    for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        fail "varnik-cli (pid $pid) did not exit after /quit"
        kill "$pid"
    fi
    wait "$pid"
    statuses+=($?)
done
[ "${statuses[0]}" -eq 0 ] || fail "the viewer exited with ${statuses[0]}"
[ "${statuses[1]}" -eq 0 ] || fail "the host exited with ${statuses[1]}"
for side in host viewer; do
    if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$results/$side.err"; then
        fail "the sanitizers reported on the $side (see $results/$side.err)"
    fi
done

echo "soak: chat lines sent each way: $sent; files each way: $files_sent of $file_bytes bytes"
if [ "$failures" -ne 0 ]; then
    echo "soak: $failures failure(s); logs in $results"
    exit 1
fi
echo "soak: passed ($minutes minutes)"
