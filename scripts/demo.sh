#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A whole support session on this machine: the broker and the repeater on loopback, the user
# kit on a display of its own (a nested Xephyr window, or Xvfb without a screen; with --wayland
# a sway session, nested in a window on your screen or headless without one), the admin kit
# on your display (or Xvfb). You type the number shown on the user side into the admin window and
# press Connect (without a screen of yours, or with QUORVIN_DEMO_TYPE=1, the demo types it); the
# viewer then shows the user's screen. Ctrl-C stops everything this script started.
# Usage: scripts/demo.sh [--wayland] [BUILD_DIR]
set -eu

desktop=x11
case ${1:-} in
    --wayland) desktop=wayland; shift ;;
    --x11) shift ;;
    -*) echo "demo: unknown desktop $1 (--x11 or --wayland)" >&2; exit 2 ;;
esac
build=$(cd "${1:-build}" && pwd)
for f in bin/quorvin-broker bin/quorvin-repeater etc/broker.ini kit/user/quorvin-instant kit/admin/quorvin-instant; do
    [ -e "$build/$f" ] || { echo "demo: $build/$f is missing; build first (make build)" >&2; exit 1; }
done
for p in Xvfb xdotool xsetroot xwd xwdtopnm pnmtopng x11vnc ssvncviewer; do
    command -v "$p" >/dev/null || { echo "demo: $p is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
if [ "$desktop" = wayland ]; then
    for p in sway swaybg swaymsg grim wayvnc socat setpriv; do
        command -v "$p" >/dev/null || { echo "demo: $p is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
    done
fi

work=$(mktemp -d /tmp/quorvin-demo.XXXXXX)
shots=$work/screenshots
mkdir -p "$shots"
started=()   # process group of everything started, one per program
names=()

stop_all() {
    trap - INT TERM EXIT
    [ ${#started[@]} -eq 0 ] && return
    echo "demo: stopping ${names[*]}"
    for pid in "${started[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
    sleep 1
    for pid in "${started[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
    started=()
    echo "demo: logs and screenshots stay in $work"
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

# Runs a program in a process group of its own, so that stopping it stops what it started.
start() {
    local name=$1 log=$2
    shift 2
    setsid "$@" >"$log" 2>&1 </dev/null &
    started+=("$!")
    names+=("$name")
    echo "demo: started $name (pid $!), log $log"
}

display_free() { [ ! -e "/tmp/.X11-unix/X$1" ] && [ ! -e "/tmp/.X$1-lock" ]; }
free_display() {
    local n=$1
    while ! display_free "$n"; do n=$((n + 1)); done
    echo "$n"
}
wait_for() {  # seconds, command...
    local tries=$(($1 * 10))
    shift
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}
x_up() { DISPLAY=$1 xdpyinfo >/dev/null 2>&1 || DISPLAY=$1 xsetroot >/dev/null 2>&1; }
port_taken() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q -E "(127\.0\.0\.1|0\.0\.0\.0|\*|\[::\]):$1"; }

for port in 5555 5500 5901; do
    if port_taken "$port"; then
        echo "demo: port $port on 127.0.0.1 is in use by another program (see: ss -ltnp); stop it and try again" >&2
        exit 1
    fi
done

start_admin_xvfb() {  # first display number to try
    admin_number=$(free_display "$1")
    start "Xvfb :$admin_number (admin side's screen)" "$work/xvfb-admin.log" \
        Xvfb ":$admin_number" -screen 0 1280x1024x24 -noreset -nolisten tcp
    admin_display=:$admin_number
    wait_for 15 x_up "$admin_display" || { echo "demo: $admin_display did not start" >&2; exit 1; }
}

# The Wayland user side: a sway session of its own, in a window on the person's screen (on
# their Wayland desktop when it is theirs to reach, else on their X display), or headless.
# sway refuses to run as root: then the session and the user side run as nobody.
session_as=()
if [ "$(id -u)" = 0 ]; then
    session_as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
fi
hand_over() { [ ${#session_as[@]} -eq 0 ] || chown -R "nobody:$(id -g nobody)" "$@"; }
wayland_socket() { ls "$runtime" 2>/dev/null | grep -E '^wayland-[0-9]+$' | head -n 1; }
sway_up() { [ -n "$(wayland_socket)" ] && ls "$runtime"/sway-ipc.* >/dev/null 2>&1; }
start_sway() {
    runtime=$work/runtime
    home=$work/home
    chmod 755 "$work"
    mkdir -p "$runtime" "$home"
    chmod 700 "$runtime"
    # Something to recognise on the shared screen, placed like the X11 side's clocks.
    cat >"$runtime/config" <<'EOF'
xwayland disable
output * resolution 800x600 bg '#2f6f9f' solid_color
for_window [app_id=".*"] floating enable
for_window [app_id="org.freedesktop.weston.flower"] move position 585 15
for_window [app_id="org.freedesktop.weston.smoke"] move position 15 385
exec weston-flower
exec weston-smoke
EOF
    local backend=(WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1) where="headless"
    if [ -n "$own_display" ] && x_up "$own_display"; then
        local parent=${WAYLAND_DISPLAY:-}
        [ -n "$parent" ] && [ "${parent#/}" = "$parent" ] && parent=${XDG_RUNTIME_DIR:-/nonexistent}/$parent
        if [ -n "${WAYLAND_DISPLAY:-}" ] && [ -S "$parent" ] && [ ${#session_as[@]} -eq 0 ]; then
            backend=(WLR_BACKENDS=wayland "WAYLAND_DISPLAY=$parent")
            where="a window on your Wayland desktop"
        else
            local cookies=${XAUTHORITY:-$HOME/.Xauthority}
            backend=(WLR_BACKENDS=x11 "DISPLAY=$own_display")
            if [ -r "$cookies" ]; then
                cp "$cookies" "$home/.Xauthority"
                backend+=("XAUTHORITY=$home/.Xauthority")
            fi
            where="a window on your screen"
        fi
        admin_display=$own_display
    else
        own_display=
        start_admin_xvfb 20
    fi
    hand_over "$runtime" "$home"
    start "sway (user side's screen, $where)" "$work/sway.log" \
        "${session_as[@]}" env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$runtime" \
        WLR_RENDERER=pixman "${backend[@]}" sway -c "$runtime/config"
    wait_for 20 sway_up || { echo "demo: sway did not start; see $work/sway.log" >&2; exit 1; }
    user_display="sway on $(wayland_socket)"
    # No session bus: the toolkit would start one whose watcher outlives the user side.
    in_session=("${session_as[@]}" env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$runtime"
        WAYLAND_DISPLAY="$(wayland_socket)" DBUS_SESSION_BUS_ADDRESS=disabled:)
}

shoot_x() {  # display window|root file
    local which=(-id "$2")
    [ "$2" = root ] && which=(-root)
    xwd -silent -display "$1" "${which[@]}" | xwdtopnm 2>/dev/null | pnmtopng >"$3" 2>/dev/null
}
shoot_user_side() {  # file
    if [ "$desktop" = wayland ]; then
        XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=$(wayland_socket) grim "$1"
    else
        shoot_x "$user_display" root "$1"
    fi
}
# The two pictures side by side, each in a white border.
side_by_side() {  # left right out
    local framed=()
    for picture in "$1" "$2"; do
        pngtopnm "$picture" | pnmpad -white -left 10 -right 10 -top 10 -bottom 10 >"$picture.pnm" 2>/dev/null
        framed+=("$picture.pnm")
    done
    pnmcat -white -lr -jtop "${framed[@]}" 2>/dev/null | pnmtopng >"$3" 2>/dev/null
    rm -f "${framed[@]}"
}

# The person's screen, when there is one.
own_display=${DISPLAY:-}
if [ "$desktop" = wayland ]; then
    start_sway
else
    user_number=$(free_display 20)
    if [ -n "$own_display" ] && command -v Xephyr >/dev/null && x_up "$own_display"; then
        start "Xephyr :$user_number (user side's screen, a window on yours)" "$work/xephyr.log" \
            Xephyr ":$user_number" -screen 800x600 -title "Quorvin demo: the user side's screen" -noreset -nolisten tcp
        admin_display=$own_display
    else
        own_display=
        start "Xvfb :$user_number (user side's screen)" "$work/xvfb-user.log" \
            Xvfb ":$user_number" -screen 0 800x600x24 -noreset -nolisten tcp
        start_admin_xvfb $((user_number + 1))
    fi
    user_display=:$user_number
    wait_for 15 x_up "$user_display" || { echo "demo: $user_display did not start" >&2; exit 1; }

    # Something to recognise on the shared screen.
    DISPLAY=$user_display xsetroot -solid '#2f6f9f'
    command -v xclock >/dev/null && start "xclock on $user_display" "$work/xclock.log" \
        env DISPLAY="$user_display" xclock -update 1 -geometry 170x170+615+15
    command -v xeyes >/dev/null && start "xeyes on $user_display" "$work/xeyes.log" \
        env DISPLAY="$user_display" xeyes -geometry 200x120+15+465
fi

start "quorvin-broker on 127.0.0.1:5555" "$work/broker.log" "$build/bin/quorvin-broker" --config "$build/etc/broker.ini"
start "quorvin-repeater on 127.0.0.1:5901/5500" "$work/repeater.log" \
    "$build/bin/quorvin-repeater" --listen-address 127.0.0.1
wait_for 10 grep -q listening "$work/broker.log" || { cat "$work/broker.log" >&2; exit 1; }
wait_for 10 grep -q listening "$work/repeater.log" || { cat "$work/repeater.log" >&2; exit 1; }
# The helper's page: quorvin-web on https://127.0.0.1:8443/ with a self-signed certificate of this build.
if [ -x "$build/bin/quorvin-web" ] && [ -f "$build/web/page/app.js" ]; then
    if [ ! -f "$build/etc/web-key.pem" ]; then
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 -subj /CN=localhost \
            -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$build/etc/web-key.pem" \
            -out "$build/etc/web-certificate.pem" 2>/dev/null
    fi
    start "quorvin-web on https://127.0.0.1:8443/" "$work/web.log" "$build/bin/quorvin-web" --config "$build/etc/web.ini"
    wait_for 10 grep -q "serving the page" "$work/web.log" || { cat "$work/web.log" >&2; exit 1; }
    web_page=yes
fi

# Copies of the kits, so that the activity log lands here and not in the build; settings in a
# folder of their own, so that yours stay untouched. The user side's activity log shows the number.
for role in user admin; do
    cp -r "$build/kit/$role" "$work/$role kit"
    mkdir -p "$work/$role settings/Quorvin"
    echo '{"Software": {"Quorvin": {"Log": 1}}}' >"$work/$role settings/Quorvin/settings.json"
done
start_tool() {  # role display
    start "$1 side on $2" "$work/$1.log" \
        env DISPLAY="$2" XDG_CONFIG_HOME="$work/$1 settings" QT_QPA_PLATFORM=xcb "$work/$1 kit/quorvin-instant"
}

if [ "$desktop" = wayland ]; then
    hand_over "$work/user kit" "$work/user settings"
    start "user side in $user_display" "$work/user.log" \
        "${in_session[@]}" XDG_CONFIG_HOME="$work/user settings" "$work/user kit/quorvin-instant"
else
    start_tool user "$user_display"
fi
user_pgid=${started[-1]}
number_of_log() { sed -n 's/.*INSTANT_USER_CONNECT_REQ;OK;\([0-9]\{9\}\).*/\1/p' "$work/user kit/log_comm.txt" 2>/dev/null | tail -n 1; }
has_number() { [ -n "$(number_of_log)" ]; }
wait_for 20 has_number || { echo "demo: the user side got no number; see $work" >&2; exit 1; }
number=$(number_of_log)
echo "demo: the user side shows the number ${number:0:3} ${number:3:3} ${number:6:3}"
[ -n "${web_page:-}" ] && echo "demo: or open https://127.0.0.1:8443/ in a browser (accept the demo's own certificate) and type the number there"
sleep 0.5
shoot_user_side "$shots/user-side.png"

start_tool admin "$admin_display"
admin_pgid=${started[-1]}
admin_window() { DISPLAY=$admin_display xdotool search --onlyvisible --name "Instant connect" 2>/dev/null | head -n 1; }
has_admin_window() { [ -n "$(admin_window)" ]; }
# Before the broker has named a repeater, the connect button would only report that none is known.
has_repeater() { grep -q "INSTANT_ADMIN_CONNECT_REQ;OK;" "$work/admin kit/log_comm.txt" 2>/dev/null; }
wait_for 20 has_admin_window || { echo "demo: no admin window; see $work" >&2; exit 1; }
wait_for 20 has_repeater || { echo "demo: the admin side got no repeater; see $work" >&2; exit 1; }
window=$(admin_window)
paired() { grep -q "paired" "$work/repeater.log"; }
if [ -n "$own_display" ] && [ "${QUORVIN_DEMO_TYPE:-0}" != 1 ]; then
    echo
    echo "demo: type ${number:0:3} ${number:3:3} ${number:6:3} into the admin window and press \"Connect...\""
    until paired; do sleep 0.2; done
else
    sleep 1.5
    echo "demo: typing $number into the admin window and pressing Enter"
    DISPLAY=$admin_display xdotool windowfocus --sync "$window" key --clearmodifiers Home
    DISPLAY=$admin_display xdotool type --delay 120 "$number"
    DISPLAY=$admin_display xdotool key Return
    wait_for 30 paired || { echo "demo: the two sides did not meet at the repeater; see $work" >&2; exit 1; }
fi
echo "demo: the viewer shows the user side's screen"
sleep 3

# The viewer: the program below the admin side that has a window.
viewer_window() {
    local pid
    for pid in $(ps -o pid= -g "$admin_pgid"); do
        DISPLAY=$admin_display xdotool search --onlyvisible --pid "$pid" 2>/dev/null | grep -v "^$window$" | head -n 1
    done | head -n 1
}
shoot_user_side "$shots/user-side-in-session.png"
if [ -z "$own_display" ]; then
    shoot_x "$admin_display" root "$shots/admin-side.png"
else
    viewer=$(viewer_window)
    [ -n "$viewer" ] && shoot_x "$admin_display" "$viewer" "$shots/admin-side.png"
fi
[ -s "$shots/admin-side.png" ] && side_by_side "$shots/user-side-in-session.png" "$shots/admin-side.png" "$shots/session.png"
echo "demo: screenshots in $shots"

echo
echo "demo: running: ${names[*]}"
echo "demo: user side on $user_display, admin side on $admin_display; logs in $work"
if [ -z "$own_display" ]; then
    echo "demo: no screen of yours to watch on, so the demo ends here"
    exit 0
fi
echo "demo: close the viewer to end the session; Ctrl-C stops everything"
while kill -0 -- "-$user_pgid" 2>/dev/null; do sleep 1; done
echo "demo: the session has ended and the user side closed; Ctrl-C stops the rest"
while :; do sleep 1; done
