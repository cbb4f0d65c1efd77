#!/usr/bin/env bash
# Sets up the machine, builds the tool-box, stages a root file system with a
# link for every applet under build/rootfs and runs the tool-box from it:
# with no arguments the applet list, otherwise the named applet.
#   bash scripts/run.sh            # applet list
#   bash scripts/run.sh true; echo $?
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --build-only
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" >/dev/null
root=$PWD/build/rootfs
rm -rf "$root"
DESTDIR="$root" cmake --install build/host --prefix / >/dev/null
if [ $# -eq 0 ]; then
    exec "$root/bin/ombrix"
fi
name=$1; shift
for dir in bin sbin .; do
    [ -L "$root/$dir/$name" ] && exec "$root/$dir/$name" "$@"
done
exec "$root/bin/ombrix" "$name" "$@"
