#!/usr/bin/env python3
"""Makes the firmware's read-only file table: a C++ source with each file of a folder as a
gzip stream, with the CRC-32 of its contents in the firmware's form (reflected 0xEDB88320,
initial value 0, no final inversion).

    make_romfs.py OUTPUT.cpp FOLDER
"""
import gzip
import os
import sys
import zlib


def crc32_raw(data):
    # zlib's CRC starts from and ends with an inversion; undo both.
    return (~zlib.crc32(data, 0xFFFFFFFF)) & 0xFFFFFFFF


def files_of(folder):
    names = []
    for root, _dirs, files in os.walk(folder):
        for f in files:
            path = os.path.join(root, f)
            names.append(os.path.relpath(path, folder).replace(os.sep, "/"))
    return sorted(n for n in names if not os.path.basename(n).startswith("."))


def c_bytes(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    out, folder = sys.argv[1], sys.argv[2]
    names = files_of(folder)
    parts = ["// Made by tools/make_romfs.py from the romfs folder: do not edit.",
             '#include "core/filesystem/ZV_ROMFS.h"', "", "namespace {", ""]
    entries = []
    for i, name in enumerate(names):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        # No time stamp or name in the header: the same folder gives the same table.
        packed = gzip.compress(data, compresslevel=9, mtime=0)
        parts.append("const uint8_t file_%d[%d] = {" % (i, len(packed)))
        parts.append(c_bytes(packed))
        parts.append("};")
        parts.append("")
        entries.append('    {"%s", %d, 0x%08xu, file_%d},' % (name, len(packed), crc32_raw(data), i))
    parts.append("} // namespace")
    parts.append("")
    # An empty folder still gives a table with one (unused) row.
    parts.append("const ZV_ROMFS::Entry zv_romfs_table[] = {")
    parts.extend(entries if entries else ['    {"", 0, 0, nullptr},'])
    parts.append("};")
    parts.append("const uint16_t zv_romfs_table_count = %d;" % len(entries))
    text = "\n".join(parts) + "\n"
    old = None
    if os.path.exists(out):
        with open(out) as f:
            old = f.read()
    if old != text:
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        with open(out, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
