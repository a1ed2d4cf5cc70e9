#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages a task needs:
#   scripts/install-deps.sh demo          building the programs and kits, and the X11 demo
#   scripts/install-deps.sh demo-wayland  the same and the demo's sway session
#   scripts/install-deps.sh [test]        everything: the test suite, sanitizers, fuzzing, packages
set -eu
task=${1:-test}

# The programs and kits, and the demo's session on X11: the toolkit, the VNC programs, X servers
# and the tools the demo drives them with.
demo_packages="cmake ninja-build g++ pkg-config openssl libssl-dev qt6-base-dev libgl-dev libx11-dev \
  libwayland-dev libdbus-1-dev libhiredis-dev \
  xvfb xauth x11-utils x11-apps x11-xserver-utils xserver-xephyr x11vnc ssvnc xdotool netpbm \
  procps iproute2 fonts-dejavu-core fonts-liberation2"
# The user side asks an X server's outputs whether it is XWayland.
demo_packages="$demo_packages libxcb-randr0-dev"
# The browser helper: quorvin-web (Boost.Beast) and its page's npm build (node, npm).
demo_packages="$demo_packages libboost-dev nodejs"
# The user side in a sway session (make demo DESKTOP=wayland), and the Wayland tests.
wayland_packages="qt6-wayland wayvnc sway swaybg xwayland grim socat weston"
# Only the tests, the fuzzers, the packages and the portal server (for GNOME and KDE, which the
# demo does not run) need these. Add a test's packages here.
test_packages="libgtest-dev googletest imagemagick \
  libvncserver-dev libpipewire-0.3-dev \
  pipewire pipewire-bin dbus-daemon python3 python3-dbus python3-gi \
  redis-server clang libclang-rt-14-dev locales \
  dpkg-dev lintian patchelf desktop-file-utils systemd man-db adduser init-system-helpers"
# The services' metrics tests read the text with the Prometheus client library's own parser.
test_packages="$test_packages python3-prometheus-client"
# The portal server's real-GNOME test: headless gnome-shell, the portal with its GNOME backend,
# WirePlumber, the accessibility bus and its bindings, and the GTK window the test types into.
test_packages="$test_packages mutter gnome-shell xdg-desktop-portal xdg-desktop-portal-gnome wireplumber at-spi2-core python3-pyatspi gir1.2-atspi-2.0 gir1.2-gtk-3.0 python3-gi-cairo util-linux"
# The window tests read texts off screenshots (tesseract); the admin notices' tests give the user
# side a process namespace of its own (unshare, from util-linux).
test_packages="$test_packages tesseract-ocr tesseract-ocr-eng"
# make test-posix: the POSIX-only helper asks lsof which process holds a loopback connection,
# and the check of its programs' imports reads them with nm (binutils).
test_packages="$test_packages lsof binutils"
# The browser helper's browser test: Debian's Chromium, driven from node.
test_packages="$test_packages chromium"
# The quorvin-web package's test fetches the installed page over HTTPS, checking its certificate.
test_packages="$test_packages curl"

case $task in
  demo) packages=$demo_packages ;;
  demo-wayland) packages="$demo_packages $wayland_packages" ;;
  test) packages="$demo_packages $wayland_packages $test_packages" ;;
  *) echo "install-deps: unknown task $task (demo, demo-wayland or test)" >&2; exit 2 ;;
esac
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# npm comes with some builds of nodejs and as a package of its own in Debian's.
if ! command -v npm >/dev/null 2>&1; then missing="$missing npm"; fi
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
fi

[ "$task" = test ] || exit 0
# The date and time tests run under this region, to show that it changes nothing.
test_locale="de_DE.UTF-8"
if ! locale -a 2>/dev/null | grep -qix "${test_locale%.*}.utf-\{0,1\}8"; then
  echo "Generating the locale $test_locale"
  $sudo sed -i "s/^# *\($test_locale UTF-8\)/\1/" /etc/locale.gen
  grep -qx "$test_locale UTF-8" /etc/locale.gen || echo "$test_locale UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
  $sudo locale-gen >/dev/null
fi
