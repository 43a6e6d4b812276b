#!/usr/bin/env bash
# Remote control and clipboard sharing between two varnik-cli processes, each on a private Xvfb
# display of its own: the viewer's /move, /click, /wheel, /key and /type reach the host's display,
# copied text moves both ways without echo, and a viewer without the permissions changes nothing.
# Usage: control_test.sh <path to varnik-cli>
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
unset APPDATA XDG_DATA_HOME USERPROFILE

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

# start_display <name>: a private Xvfb; its DISPLAY value lands in $display.
start_display() {
    Xvfb -screen 0 640x480x24 -nolisten tcp -displayfd 9 9>"$work/$1.display" >"$work/$1.xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 100); do [ -s "$work/$1.display" ] && break; sleep 0.1; done
    display=":$(head -n 1 "$work/$1.display")"
}

start_display host
host_display=$display
start_display viewer
viewer_display=$display

# The host's desktop: one xev window over the whole screen reports what reaches it. Without a
# window manager, keys go to the window under the pointer.
DISPLAY=$host_display xev -geometry 640x480+0+0 -event keyboard -event button >"$work/xev.out" 2>&1 &
pids+=($!)
sleep 1

# A host and a viewer. <approve> is the host's --approve; with a password the viewer presents it.
# The viewer asks for the clipboard too; what it gets is the host's to decide.
# Outputs in $work/<tag>.host.out and $work/<tag>.viewer.out; input through fds 3 (host), 4 (viewer).
start_pair() {
    local tag=$1 approve=$2 password=$3
    mkdir -p "$work/$tag.host.home" "$work/$tag.viewer.home"
    rm -f "$work/$tag.host.in" "$work/$tag.viewer.in"
    mkfifo "$work/$tag.host.in" "$work/$tag.viewer.in"
    exec 3<>"$work/$tag.host.in" 4<>"$work/$tag.viewer.in"
    local password_option=()
    if [ -n "$password" ]; then
        printf '%s\n' "$password" >"$work/password"
        HOME=$work/$tag.host.home "$cli" unattended set --password-file "$work/password" >/dev/null
        password_option=(--password-file "$work/password")
    fi
    HOME=$work/$tag.host.home DISPLAY=$host_display "$cli" host --no-stun --name HostPc \
        --approve "$approve" --share <"$work/$tag.host.in" >"$work/$tag.host.out" 2>&1 &
    host_pid=$!
    pids+=($host_pid)
    wait_for "$work/$tag.host.out" "invite code:" || fail "$tag: no invite code"
    local code
    code=$(sed -n 's/^invite code: //p' "$work/$tag.host.out")
    HOME=$work/$tag.viewer.home DISPLAY=$viewer_display "$cli" connect --no-stun --name ViewerPc \
        --clipboard "${password_option[@]}" "$code" <"$work/$tag.viewer.in" >"$work/$tag.viewer.out" 2>&1 &
    viewer_pid=$!
    pids+=($viewer_pid)
    wait_for "$work/$tag.viewer.out" "active with" && wait_for "$work/$tag.host.out" "sharing the screen" \
        || fail "$tag: the session did not become active"
}

end_pair() {
    echo "/quit" >&4
    wait "$viewer_pid"
    wait "$host_pid"
    exec 3>&- 4>&-
}

pointer() { DISPLAY=$host_display xdotool getmouselocation | sed 's/ screen.*//'; }
clipboard_of() { DISPLAY=$1 xclip -selection clipboard -o 2>/dev/null; }
copy_on() { DISPLAY=$1 xclip -selection clipboard -i; }

# ---- a viewer admitted by the unattended password: control and clipboard ----
start_pair full full "correct horse battery"
if grep -q 'permissions: view, control, clipboard, files' "$work/full.viewer.out"; then
    pass "--password-file admits an unattended viewer with every permission"
else
    fail "unattended viewer's grant: $(grep 'active with' "$work/full.viewer.out")"
fi

echo "/move 0.25 0.5" >&4
for _ in $(seq 1 50); do [ "$(pointer)" = "x:160 y:240" ] && break; sleep 0.1; done
[ "$(pointer)" = "x:160 y:240" ] && pass "/move places the host's pointer" || fail "/move: pointer at $(pointer)"

echo "/click" >&4
echo "/click right" >&4
echo "/wheel -1" >&4
echo "/type Hi!" >&4
echo "/key ctrl+c" >&4
wait_for "$work/xev.out" "(keysym 0x63, c)" 2 || true
events=$(grep -oE '^(ButtonPress|ButtonRelease|KeyPress|KeyRelease) event|button [0-9]+|keysym 0x[0-9a-f]+, [A-Za-z_!]+' "$work/xev.out" | tr '\n' ' ')
for wanted in "ButtonPress event button 1" "ButtonPress event button 3" "ButtonPress event button 5" \
    "keysym 0x48, H" "keysym 0x69, i" "keysym 0x21, exclam" \
    "keysym 0xffe3, Control_L KeyPress event keysym 0x63, c"; do
    if grep -qF -- "$wanted" <<<"$events"; then
        pass "the host's display saw: $wanted"
    else
        fail "the host's display did not see '$wanted'; it saw: $events"
    fi
done

# /move with no button held moves the host's pointer again.
echo "/move 0.75 0.25" >&4
for _ in $(seq 1 50); do [ "$(pointer)" = "x:480 y:120" ] && break; sleep 0.1; done
[ "$(pointer)" = "x:480 y:120" ] && pass "/move moves the pointer with no button held" \
    || fail "a second /move: pointer at $(pointer)"

# The whole keyboard by /key: the punctuation keys, and the keypad with Num Lock on. What the
# host's window reads from the presses (xev's XLookupString) is what was typed.
typed_from=$(wc -l <"$work/xev.out")
for key in a period b comma c slash d minus e equal f semicolon g apostrophe h bracketleft i \
    bracketright j backslash k numlock kp_1 kp_add kp_2 kp_multiply kp_3 numlock; do
    echo "/key $key" >&4
done
typed() {
    tail -n "+$((typed_from + 1))" "$work/xev.out" | awk '
        /^KeyPress event/ { press = 1; next }
        /^KeyRelease event/ { press = 0; next }
        press && /XLookupString gives 1 bytes:/ {
            match($0, /"[^"]*"$/); printf "%s", substr($0, RSTART + 1, RLENGTH - 2)
        }'
}
wanted_text="a.b,c/d-e=f;g'h[i]j\\k1+2*3"
for _ in $(seq 1 100); do [ "$(typed)" = "$wanted_text" ] && break; sleep 0.1; done
[ "$(typed)" = "$wanted_text" ] && pass "/key presses type $wanted_text on the host" \
    || fail "/key presses typed '$(typed)' on the host, not '$wanted_text'"

# Clipboard: the host's copy reaches the viewer and is not sent back.
printf 'from the host' | copy_on "$host_display"
wait_for "$work/full.viewer.out" "clipboard: received 13 characters" \
    && [ "$(clipboard_of "$viewer_display")" = "from the host" ] \
    && pass "a host copy reaches the viewer's clipboard" \
    || fail "host copy: viewer shows '$(clipboard_of "$viewer_display")'"
# The same text copied again is sent again.
printf 'from the host' | copy_on "$host_display"
wait_for "$work/full.viewer.out" "clipboard: received 13 characters" 2 \
    && pass "the same text copied twice is sent twice" || fail "a second copy of the same text was not sent"
# An image alone is no text to share.
printf '\x89PNG\r\n\x1a\n' | DISPLAY=$host_display xclip -selection clipboard -t image/png -i
# The viewer's copy goes the other way, in Persian.
printf 'از بیننده' | copy_on "$viewer_display"
wait_for "$work/full.host.out" "clipboard: received 9 characters" \
    && [ "$(clipboard_of "$host_display")" = "از بیننده" ] \
    && pass "a viewer copy reaches the host's clipboard" \
    || fail "viewer copy: host shows '$(clipboard_of "$host_display")'"
sleep 1.5
if [ "$(grep -c 'clipboard: received' "$work/full.viewer.out")" -ne 2 ] \
    || [ "$(grep -c 'clipboard: received' "$work/full.host.out")" -ne 1 ]; then
    fail "echo or image: viewer got $(grep -c 'clipboard: received' "$work/full.viewer.out"), host $(grep -c 'clipboard: received' "$work/full.host.out")"
else
    pass "no echo of a received text, and an image-only copy sends nothing"
fi
# The longest text one control frame carries arrives whole.
python3 -c 'import sys; sys.stdout.write(("abcdefghij" * 104858)[:1048572])' >"$work/big.txt"
copy_on "$host_display" <"$work/big.txt"
if wait_for "$work/full.viewer.out" "clipboard: received 1048572 characters" \
    && clipboard_of "$viewer_display" | cmp -s - "$work/big.txt"; then
    pass "a text of 1048572 bytes arrives whole"
else
    fail "the large text did not arrive whole"
fi
end_pair

# ---- a view-only viewer: its input and clipboard change nothing ----
DISPLAY=$host_display xdotool mousemove 10 10
seen_before=$(wc -l <"$work/xev.out")
printf 'before' | copy_on "$viewer_display"
start_pair view view ""
echo "/move 0.9 0.9" >&4
echo "/click" >&4
echo "/type x" >&4
printf 'view only' | copy_on "$viewer_display"
printf 'host side' | copy_on "$host_display"
echo "ping" >&4
wait_for "$work/view.host.out" "chat: ping"
sleep 1.5
if [ "$(pointer)" != "x:10 y:10" ] || tail -n "+$((seen_before + 1))" "$work/xev.out" | grep -qE 'ButtonPress|KeyPress'; then
    fail "view-only input reached the host: pointer $(pointer)"
else
    pass "a view-only viewer's input has no effect"
fi
if grep -q "clipboard: received" "$work/view.host.out" "$work/view.viewer.out" \
    || [ "$(clipboard_of "$viewer_display")" != "view only" ]; then
    fail "clipboard moved without the permission"
else
    pass "without the clipboard permission neither side reads or writes"
fi
end_pair

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
