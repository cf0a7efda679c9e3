#!/bin/sh
# Compiles (without linking) every source of the system, the board code and lib/ for the
# Cortex-M4F, so that no host header, 64-bit assumption or double-precision slip creeps in.
set -e
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
cxx=arm-none-eabi-g++
command -v $cxx >/dev/null || { echo "arm-none-eabi-g++ missing: run scripts/install-deps.sh"; exit 1; }
flags="-std=c++17 -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard -fsingle-precision-constant"
flags="$flags -fno-exceptions -fno-rtti -Wall -Wextra -Werror -Wno-unused-parameter -Wdouble-promotion -O1 -I$root"
files=$(find vehicle core link sensors estimation lib platform/board platform/rcin platform/can \
              platform/notify platform/peripherals -name '*.cpp' 2>/dev/null | sort)
count=$(echo "$files" | grep -c . || true)
[ "$count" -eq 0 ] && { echo "arm portability: no sources yet"; exit 0; }
echo "$files" | xargs -P "$(nproc)" -I{} sh -c "$cxx $flags -c {} -o /dev/null || { echo 'FAILED: {}'; exit 255; }"
echo "arm portability: $count sources compile for Cortex-M4F"
