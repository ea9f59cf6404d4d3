#!/usr/bin/python3
"""Describes a compound file as olefile reads it, as JSON on stdout.

    /usr/bin/python3 olefile_dump.py [--lenient] FILE

Run it with Debian's /usr/bin/python3 (package python3-olefile); another python3 on PATH may
lack the module. Output:

    {"major_version": 3, "sector_size": 512, "mini_sector_size": 64, "mini_stream_cutoff": 4096,
     "root": {"name": "Root Entry", "clsid": "", "state_bits": 0,
              "creation_time": 0, "modification_time": 0},
     "entries": [{"path": "storage/stream", "type": "stream", "size": 5, "sha256": "...",
                  "clsid": "", "state_bits": 0, "creation_time": 0, "modification_time": 0},
                 ...],
     "issues": []}

"entries" holds every storage and stream below the root, sorted by path; a path joins the
names (as stored, letter case kept) with "/". Stream bytes are read through olefile's own
FAT and mini FAT walk. Times are raw FILETIME values. By default olefile is strict: anything
that MS-CFB calls incorrect fails the dump; --lenient accepts what olefile can still parse and
lists what it noticed under "issues". Exit status: 0 on success, 2 when olefile cannot parse
the file, 3 when olefile is missing, 64 on a usage error.
"""

import hashlib
import json
import sys

try:
    import olefile
except ImportError as exc:  # pragma: no cover - depends on the machine
    sys.stderr.write("olefile_dump: cannot import olefile (%s); install python3-olefile\n" % exc)
    sys.exit(3)

sys.setrecursionlimit(20000)  # olefile walks sibling chains recursively; other writers write long ones

TYPES = {olefile.STGTY_STORAGE: "storage", olefile.STGTY_STREAM: "stream"}


def describe_entry(entry):
    return {
        "clsid": entry.clsid,
        "state_bits": entry.dwUserFlags,
        "creation_time": entry.createTime,
        "modification_time": entry.modifyTime,
    }


def walk(ole, node, prefix, out):
    for kid in node.kids:
        path = prefix + [kid.name]
        if kid.entry_type not in TYPES:
            raise IOError("entry %r has type %d" % ("/".join(path), kid.entry_type))
        item = {"path": "/".join(path), "type": TYPES[kid.entry_type]}
        if kid.entry_type == olefile.STGTY_STREAM:
            # Opened by its directory entry, not by name: olefile's name lookup folds case
            # its own way, which is not the format's.
            data = ole._open(kid.isectStart, kid.size).read()
            if len(data) != kid.size:
                raise IOError("stream %r: read %d of %d bytes" % (item["path"], len(data), kid.size))
            item["size"] = kid.size
            item["sha256"] = hashlib.sha256(data).hexdigest()
        else:
            item["size"] = 0
        item.update(describe_entry(kid))
        out.append(item)
        if kid.entry_type == olefile.STGTY_STORAGE:
            walk(ole, kid, path, out)


def dump(path, lenient):
    level = olefile.DEFECT_FATAL if lenient else olefile.DEFECT_INCORRECT
    ole = olefile.OleFileIO(path, raise_defects=level)
    try:
        entries = []
        walk(ole, ole.root, [], entries)
        entries.sort(key=lambda e: e["path"].split("/"))
        root = {"name": ole.root.name}
        root.update(describe_entry(ole.root))
        return {
            "major_version": ole.dll_version,
            "sector_size": ole.sector_size,
            "mini_sector_size": ole.mini_sector_size,
            "mini_stream_cutoff": ole.mini_stream_cutoff_size,
            "root": root,
            "entries": entries,
            "issues": [str(message) for _, message in ole.parsing_issues],
        }
    finally:
        ole.close()


def main(argv):
    args = argv[1:]
    lenient = False
    if args and args[0] == "--lenient":
        lenient = True
        args = args[1:]
    if len(args) != 1:
        sys.stderr.write("usage: olefile_dump.py [--lenient] FILE\n")
        return 64
    try:
        result = dump(args[0], lenient)
    except Exception as exc:  # olefile raises IOError, struct.error, IndexError, ...
        sys.stderr.write("olefile_dump: olefile cannot parse %s: %s: %s\n"
                         % (args[0], type(exc).__name__, exc))
        return 2
    json.dump(result, sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
