#!/usr/bin/env python3
"""Code and read-only data of a linked executable by subsystem, from the
linker's map file: each kept input section is charged to the source folder
of its object (core, lib, dhcp, shell, system, net, utils) or to the
archive it came from (the C++ runtime, libgcc, the C library's start files).

    map_sizes.py MAP OBJECT_DIR READELF

OBJECT_DIR is the build's CMakeFiles/ombrix_code.dir: archive members of
the same name in two folders are told apart by the sections they define.
"""
import collections
import re
import subprocess
import sys
from pathlib import Path

KINDS = (".text", ".rodata")


def object_folders(object_dir, readelf):
    by_name = collections.defaultdict(list)
    for obj in Path(object_dir).rglob("*.o"):
        folder = obj.relative_to(object_dir).parts[0]
        by_name[obj.name].append((folder, obj))
    sections = {}
    for name, found in by_name.items():
        if len(found) < 2:
            continue
        for folder, obj in found:
            out = subprocess.run([readelf, "-S", "-W", str(obj)], capture_output=True, text=True).stdout
            for sec in re.findall(r"\]\s+(\S+)\s+PROGBITS", out):
                sections[(name, sec)] = folder
    return by_name, sections


def main():
    map_file, object_dir, readelf = sys.argv[1:4]
    by_name, sections = object_folders(object_dir, readelf)
    sizes = collections.Counter()
    pending = None  # a section name alone on its line: its numbers follow
    for line in open(map_file):
        m = re.match(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
        if m:
            sec, addr, size, obj = m.groups()
        else:
            if pending and (m := re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)):
                sec = pending
                addr, size, obj = m.groups()
            else:
                m = re.match(r"^ (\.\S+)\s*$", line)
                pending = m.group(1) if m else None
                continue
        pending = None
        if not sec.startswith(KINDS) or int(addr, 16) == 0 or int(size, 16) == 0:
            continue
        member = re.match(r".*libombrix_code\.a\((.+)\)$", obj)
        if member:
            name = member.group(1)
            found = by_name.get(name, [])
            if len(found) == 1:
                key = found[0][0]
            else:
                key = sections.get((name, sec), "?")
        else:
            key = re.sub(r"\(.*", "", Path(obj).name)
            key = {"main.cpp.o": "core"}.get(key, key)
        sizes[key] += int(size, 16)
    total = sum(sizes.values())
    for key, size in sizes.most_common():
        print(f"  {key:<24} {size:8d} bytes ({size / 1024:6.1f} KiB)")
    print(f"  {'code and read-only data':<24} {total:8d} bytes ({total / 1024:6.1f} KiB)")


if __name__ == "__main__":
    main()
