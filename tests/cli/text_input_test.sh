#!/usr/bin/env bash
# Typed text between two varnik-cli processes, the host on a private Xvfb display: the viewer's
# /type of Persian text with a zero-width non-joiner and an emoji reaches a window on the host as
# exactly those characters; a view-only viewer's text changes nothing; a host that cannot type
# text (no XTEST) does not announce it, so the viewer refuses non-ASCII text and the session goes
# on as before.
# Usage: text_input_test.sh <path to varnik-cli>
set -u
cli=$1
failures=0
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
unset APPDATA XDG_DATA_HOME USERPROFILE DISPLAY

fail() {
    echo "FAIL $1"
    failures=$((failures + 1))
}
pass() { echo "ok   $1"; }

# wait_for <file> <text> [count]: up to 20 seconds for <count> (default 1) lines with <text>.
wait_for() {
    local wanted=${3:-1}
    for _ in $(seq 1 200); do
        [ "$(grep -cF -- "$2" "$1" 2>/dev/null)" -ge "$wanted" ] && return 0
        sleep 0.1
    done
    return 1
}

# start_display <name> [Xvfb options]: a private Xvfb; its DISPLAY value lands in $display.
start_display() {
    local name=$1
    shift
    Xvfb -screen 0 640x480x24 -nolisten tcp "$@" -displayfd 9 9>"$work/$name.display" \
        >"$work/$name.xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 100); do [ -s "$work/$name.display" ] && break; sleep 0.1; done
    display=":$(head -n 1 "$work/$name.display")"
}

# typed_text <xev output>: the characters of the KeyPress events in it, from their keysyms, and a
# dot after them.
typed_text() {
    python3 - "$1" <<'PY'
import re, sys
out = []
press = False
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if line.startswith("KeyPress event"):
        press = True
    elif line.startswith("KeyRelease event"):
        press = False
    m = re.search(r"\(keysym 0x([0-9a-f]+),", line)
    if press and m:
        k = int(m.group(1), 16)
        if k >= 0x1000000:
            out.append(chr(k - 0x1000000))
        elif k == 0xff0d:
            out.append("\n")
        elif k < 0x100:
            out.append(chr(k))
        else:
            out.append("<0x%x>" % k)
        press = False
sys.stdout.write("".join(out) + ".")  # the dot keeps a last line feed through $(...)
PY
}

# A host on <display> and a viewer with no display. <control> (y or n) is the host user's answer
# to the question whether the viewer may control it; the host grants nothing else.
# Outputs in $work/<tag>.host.out and $work/<tag>.viewer.out; the viewer reads fd 4.
start_pair() {
    local tag=$1 control=$2 host_display=$3
    mkdir -p "$work/$tag.host.home" "$work/$tag.viewer.home"
    mkfifo "$work/$tag.host.in" "$work/$tag.viewer.in"
    exec 3<>"$work/$tag.host.in" 4<>"$work/$tag.viewer.in"
    HOME=$work/$tag.host.home DISPLAY=$host_display "$cli" host --no-stun --name HostPc \
        --share <"$work/$tag.host.in" >"$work/$tag.host.out" 2>&1 &
    host_pid=$!
    pids+=($host_pid)
    wait_for "$work/$tag.host.out" "invite code:" || fail "$tag: no invite code"
    local code
    code=$(sed -n 's/^invite code: //p' "$work/$tag.host.out")
    HOME=$work/$tag.viewer.home "$cli" connect --no-stun --name ViewerPc "$code" \
        <"$work/$tag.viewer.in" >"$work/$tag.viewer.out" 2>&1 &
    viewer_pid=$!
    pids+=($viewer_pid)
    wait_for "$work/$tag.host.out" "asks to connect" || fail "$tag: no request"
    printf 'y\n%s\nn\nn\n' "$control" >&3
    wait_for "$work/$tag.viewer.out" "active with" && wait_for "$work/$tag.host.out" "sharing the screen" \
        || fail "$tag: the session did not become active"
}

end_pair() {
    echo "/quit" >&4
    wait "$viewer_pid"
    wait "$host_pid"
    exec 3>&- 4>&-
}

start_display host
host_display=$display
# The host's text window: an xev window over the whole screen; without a window manager, keys go
# to the window under the pointer.
DISPLAY=$host_display xev -geometry 640x480+0+0 -event keyboard >"$work/xev.out" 2>&1 &
pids+=($!)
sleep 1
DISPLAY=$host_display xdotool mousemove 320 240
keycodes_before=$(DISPLAY=$host_display xmodmap -pke)

persian=$'\u0633\u0644\u0627\u0645\u060c \u062f\u0646\u06cc\u0627 \u200c \U0001F642 ok'

# ---- a viewer with control types Persian, a ZWNJ and an emoji ----
start_pair full y "$host_display"
echo "/type $persian" >&4
echo "/key enter" >&4
wait_for "$work/xev.out" "Return" || true
typed=$(typed_text "$work/xev.out")
if [ "$typed" = "$persian"$'\n.' ]; then
    pass "the host's window received the typed text whole: $persian"
else
    fail "the host's window received '$typed' ($(printf '%s' "$typed" | od -An -tx1 | tr -d '\n'))"
fi
end_pair
if [ "$(DISPLAY=$host_display xmodmap -pke)" = "$keycodes_before" ]; then
    pass "the keycodes lent for typing are empty again after the session"
else
    fail "the keyboard mapping changed: $(diff <(echo "$keycodes_before") <(DISPLAY=$host_display xmodmap -pke) | head -5)"
fi

# ---- a view-only viewer's text reaches nothing ----
seen_before=$(wc -l <"$work/xev.out")
start_pair view n "$host_display"
echo "/type $persian" >&4
echo "ping" >&4
wait_for "$work/view.host.out" "chat: ping"
sleep 1.5
if tail -n "+$((seen_before + 1))" "$work/xev.out" | grep -q 'KeyPress'; then
    fail "a view-only viewer's typed text reached the host"
else
    pass "a view-only viewer's typed text has no effect"
fi
end_pair

# ---- a host that cannot type text does not announce it ----
start_display bare -extension XTEST
start_pair bare y "$display"
echo "/type $persian" >&4
echo "/type ok" >&4
echo "still here" >&4
wait_for "$work/bare.host.out" "chat: still here" \
    && pass "the session goes on with a host that does not take typed text" \
    || fail "chat after /type did not arrive"
if grep -q "/type takes printable ASCII characters only: this host does not take typed text" \
    "$work/bare.viewer.out"; then
    pass "the viewer refuses non-ASCII text for such a host with a clear message"
else
    fail "no refusal: $(cat "$work/bare.viewer.out")"
fi
if grep -q "/type takes" "$work/bare.viewer.out" && [ "$(grep -c '/type takes' "$work/bare.viewer.out")" -ne 1 ]; then
    fail "/type ok was refused too"
fi
end_pair

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
