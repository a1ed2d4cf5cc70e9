#!/bin/sh
# Installs the Debian packages that building, testing and the demo need.
set -eu
packages="cmake ninja-build g++ pkg-config openssl libssl-dev qt6-base-dev libgl-dev libgtest-dev googletest \
  libx11-dev xvfb xauth x11-utils x11-apps x11-xserver-utils xserver-xephyr x11vnc ssvnc xdotool imagemagick socat procps iproute2 redis-server libhiredis-dev fonts-dejavu-core fonts-liberation2 clang libclang-rt-14-dev"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
