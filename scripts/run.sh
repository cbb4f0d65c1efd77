#!/usr/bin/env bash
# Sets up the machine, builds the tool-box, stages the device's root file
# system and boots it as a home gateway in a sandbox on this terminal.
#   bash scripts/run.sh                  # boot the host build
#   bash scripts/run.sh --target mips    # boot the MIPS build under qemu-user
#   bash scripts/run.sh [--target mips] APPLET [ARG...]   # run one applet from the staged root
# The root password comes from OMBRIX_ROOT_PASSWORD, or is made up and shown
# once before the boot. Ctrl-C, Ctrl-\ or a hang-up (or reboot/halt/poweroff inside) ends the
# gateway; every namespace and process it made goes with it.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=host
if [ "${1:-}" = "--target" ]; then
    [ "${2:-}" = mips ] || { echo "run.sh: --target takes mips" >&2; exit 1; }
    preset=mips; shift 2
fi
bash scripts/setup.sh >/dev/null
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
root=$PWD/build/rootfs-$preset
rm -rf "$root"
DESTDIR="$root" cmake --install "build/$preset" --prefix / >/dev/null
[ "$(id -u)" = 0 ] || { echo "run.sh: the gateway's sandbox needs root" >&2; exit 1; }
# One applet runs in the gateway's sandbox too: nothing it does reaches the machine.
[ $# -eq 0 ] || set -- -- "$@"
exec /usr/bin/python3 scripts/gateway.py "$root" "$@"
