#!/bin/sh
# Installs what the build and the tests need; does nothing when all of it is there.
set -e
pkgs="cmake ninja-build g++ make pkg-config python3 libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib dosfstools mtools"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
