#!/usr/bin/env bash
# Stripped size (text, data, bss) of the host and MIPS binaries, one line each,
# plus the device form: MIPS linked against the firmware's shared C library,
# libcrypt and libtirpc with the C++ runtime static, which must need no shared
# C++ library. Goal: the device form's file <= 256 KiB. Then the device form's
# code by subsystem, from its link map.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" --target ombrix >/dev/null
cmake --preset mips >/dev/null && cmake --build --preset mips -j "$jobs" --target ombrix >/dev/null
cmake --preset mips -B build/mips-device -DOMBRIX_TESTS=OFF -DOMBRIX_STATIC=OFF \
    -DOMBRIX_MIPS_DYNAMIC=ON >/dev/null
cmake --build build/mips-device -j "$jobs" --target ombrix >/dev/null

tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
report() { # label strip size binary
    "$2" -o "$tmp/b" "$4"
    read -r text data bss _ < <("$3" "$tmp/b" | tail -1)
    printf '%-34s text %8d  data %6d  bss %6d  file %8d bytes (%d KiB)\n' \
        "$1" "$text" "$data" "$bss" "$(stat -c %s "$tmp/b")" $(( $(stat -c %s "$tmp/b") / 1024 ))
}
report "host (x86_64)" strip size build/host/ombrix
report "mips static (test build)" mips-linux-gnu-strip mips-linux-gnu-size build/mips/ombrix
report "mips device (shared libc)" mips-linux-gnu-strip mips-linux-gnu-size build/mips-device/ombrix
needed=$(mips-linux-gnu-readelf -d build/mips-device/ombrix | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "mips device needs: $needed"
case "$needed" in *libstdc++*) echo "FAIL: depends on a shared C++ runtime"; exit 1;; esac
echo "mips device code by subsystem (.text and .rodata):"
/usr/bin/python3 bench/map_sizes.py build/mips-device/ombrix.map build/mips-device/CMakeFiles/ombrix_code.dir \
    mips-linux-gnu-readelf
