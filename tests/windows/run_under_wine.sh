#!/bin/sh
# Runs Windows test programs under Wine, on a private X display (Xorg's dummy driver with two
# monitors when run as root, else one Xvfb screen), a private PulseAudio server and a private
# Wine prefix.
#
#   run_under_wine.sh STATE start          starts the display, the sound server and a Wine server
#                                          that stays up; makes the prefix STATE/prefix once
#   run_under_wine.sh STATE run PROGRAM..  runs one program on them
#   run_under_wine.sh STATE stop           stops them; the prefix is kept for the next run
#
# Exit status 77 (a skip for ctest) with the reason printed when Wine is not installed.
set -eu

mkdir -p "$1"
state=$(cd "$1" && pwd)
command=$2
shift 2

if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
    echo "Wine is not installed: the Windows back-end tests are skipped" \
         "(./x test installs the packages wine64 and wine)"
    exit 77
fi

export WINEPREFIX="$state/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installers, no menu entries or file associations on this machine.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine's sound goes to a private PulseAudio server with a null sink, started with the display.
export PULSE_SERVER="unix:$state/pulse/native"
# A Unix folder the programs may use to hand files to Unix programs (xclip); cleared per run.
export VARNIK_UNIX_SCRATCH="$state/scratch"

case "$command" in
    start)
        # Whatever an interrupted run left behind goes first.
        wineserver --kill 2>/dev/null || true
        for pid in "$state/xserver.pid" "$state/pulse.pid"; do
            [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null || true
        done
        # A display of our own; -displayfd lets the server pick a free number. Its output and
        # the Wine server's go to logs: ctest waits for every holder of its pipes to go away.
        # Two monitors where Xorg with the dummy driver can run (as root): DUMMY0 and DUMMY1,
        # 1920x1080 each, side by side. Otherwise one Xvfb screen of 1280x720.
        rm -f "$state/display"
        if [ "$(id -u)" -eq 0 ] && command -v Xorg >/dev/null 2>&1 &&
            command -v xrandr >/dev/null 2>&1 &&
            [ -f /usr/lib/xorg/modules/drivers/dummy_drv.so ]; then
            sed -n '/^#xorg.conf:/s/^#xorg.conf://p' "$0" >"$state/xorg.conf"
            # -sharevts: no virtual terminal is taken or switched; the configuration adds no
            # input device and no GPU.
            setsid Xorg -config "$state/xorg.conf" -noreset -nolisten tcp \
                -logfile "$state/xorg.log" -sharevts -novtswitch -displayfd 3 \
                3>"$state/display" >"$state/xserver.log" 2>&1 </dev/null &
            monitors=2
        else
            setsid Xvfb -screen 0 1280x720x24 -nolisten tcp -noreset -displayfd 3 \
                3>"$state/display" >"$state/xserver.log" 2>&1 </dev/null &
            monitors=1
        fi
        echo $! >"$state/xserver.pid"
        for _ in $(seq 1 200); do [ -s "$state/display" ] && break; sleep 0.1; done
        if [ ! -s "$state/display" ]; then
            echo "the X server did not start; its log:"
            cat "$state/xserver.log"
            exit 1
        fi
        export DISPLAY=":$(head -n 1 "$state/display")"
        if [ "$monitors" -eq 2 ]; then
            xrandr --addmode DUMMY1 1920x1080 >>"$state/xserver.log" 2>&1
            xrandr --output DUMMY1 --mode 1920x1080 --right-of DUMMY0 >>"$state/xserver.log" 2>&1
            # Wine reads the monitors when its desktop starts; it must find both.
            for _ in $(seq 1 50); do
                xrandr --listmonitors 2>/dev/null | grep -q '^Monitors: 2' && break
                sleep 0.1
            done
        fi
        # The sound server, with nothing of the user's session (no display, no session bus) and
        # its folders in the state folder. Without pulseaudio Wine has no audio device, which the
        # sound tests accept only as the documented error.
        if command -v pulseaudio >/dev/null 2>&1; then
            pulse="$state/pulse"
            rm -rf "$pulse"
            mkdir -p "$pulse"
            env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$pulse" XDG_RUNTIME_DIR="$pulse" \
                XDG_CONFIG_HOME="$pulse/.config" \
                DBUS_SESSION_BUS_ADDRESS="unix:path=$pulse/no-bus" \
                DBUS_SYSTEM_BUS_ADDRESS="unix:path=$pulse/no-bus" \
                setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
                --disable-shm=yes \
                -L "module-native-protocol-unix socket=$pulse/native auth-anonymous=1" \
                -L "module-null-sink sink_name=wine rate=48000 channels=2" \
                -L "module-always-sink" >"$state/pulseaudio.log" 2>&1 </dev/null &
            echo $! >"$state/pulse.pid"
            for _ in $(seq 1 300); do [ -S "$pulse/native" ] && break; sleep 0.1; done
            [ -S "$pulse/native" ] || echo "pulseaudio did not start; Wine will have no sound"
        fi
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            echo "making the Wine prefix $WINEPREFIX (once)"
            # Its complaint about the missing 32-bit rundll32 is harmless: programs are 64-bit.
            wineboot --init >"$state/wineboot.log" 2>&1 </dev/null || true
            # The registry reaches the prefix's files when the server ends.
            wineserver --wait
            if [ ! -f "$WINEPREFIX/system.reg" ]; then
                echo "the Wine prefix could not be made; wineboot's log:"
                cat "$state/wineboot.log"
                exit 1
            fi
        fi
        # Kept running until stop, so that each test starts in a fraction of a second.
        wineserver --persistent >"$state/wineserver.log" 2>&1 </dev/null
        # The desktop process and services start with the first program; start them now.
        wine cmd.exe /c exit >"$state/warmup.log" 2>&1 </dev/null
        echo "$monitors" >"$state/monitors"
        echo "Wine $(wine --version) on display $DISPLAY ($monitors monitors), prefix $WINEPREFIX"
        ;;
    run)
        if [ ! -s "$state/display" ]; then
            echo "the Wine display is not running (the test windows.start failed or did not run)"
            exit 1
        fi
        if [ ! -f "$1" ]; then
            echo "$1 is missing: build the windows preset first (./x windows)"
            exit 1
        fi
        export DISPLAY=":$(head -n 1 "$state/display")"
        # How many monitors the display has, for the tests that compare Wine's view with it.
        VARNIK_X_MONITORS=$(cat "$state/monitors" 2>/dev/null || echo 0)
        export VARNIK_X_MONITORS
        rm -rf "$VARNIK_UNIX_SCRATCH"
        mkdir -p "$VARNIK_UNIX_SCRATCH"
        # Wine's own helper processes keep running after the program; they must not hold the
        # pipes ctest reads, so the program's output goes through a file.
        status=0
        wine "$@" >"$state/run.log" 2>&1 </dev/null || status=$?
        cat "$state/run.log"
        exit "$status"
        ;;
    stop)
        wineserver --kill 2>/dev/null || true
        for pid in "$state/xserver.pid" "$state/pulse.pid"; do
            if [ -f "$pid" ]; then
                kill "$(cat "$pid")" 2>/dev/null || true
                rm -f "$pid"
            fi
        done
        rm -f "$state/display" "$state/monitors"
        rm -rf "$state/pulse"
        rm -rf "$VARNIK_UNIX_SCRATCH"
        ;;
    *)
        echo "usage: run_under_wine.sh STATE start|run PROGRAM [ARGS]|stop" >&2
        exit 2
        ;;
esac

# The dummy driver's configuration for the two-monitor display:
#xorg.conf:Section "ServerFlags"
#xorg.conf:    Option "AutoAddDevices" "false"
#xorg.conf:    Option "AutoEnableDevices" "false"
#xorg.conf:    Option "AutoAddGPU" "false"
#xorg.conf:    Option "AutoBindGPU" "false"
#xorg.conf:    Option "DontVTSwitch" "true"
#xorg.conf:EndSection
#xorg.conf:Section "Device"
#xorg.conf:    Identifier "dummy"
#xorg.conf:    Driver "dummy"
#xorg.conf:    VideoRam 256000
#xorg.conf:EndSection
#xorg.conf:Section "Monitor"
#xorg.conf:    Identifier "monitor"
#xorg.conf:    HorizSync 5.0-1000.0
#xorg.conf:    VertRefresh 5.0-200.0
#xorg.conf:    Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
#xorg.conf:EndSection
#xorg.conf:Section "Screen"
#xorg.conf:    Identifier "screen"
#xorg.conf:    Device "dummy"
#xorg.conf:    Monitor "monitor"
#xorg.conf:    DefaultDepth 24
#xorg.conf:    SubSection "Display"
#xorg.conf:        Depth 24
#xorg.conf:        Modes "1920x1080"
#xorg.conf:        Virtual 3840 1080
#xorg.conf:    EndSubSection
#xorg.conf:EndSection
