#!/usr/bin/python3
"""Times `persist import` of an export with N entries (one small version record each).

Usage: tool_import.py PERSIST_BINARY WORK_DIR RESULT_FILE N...
Writes `import_<N>_s=<seconds>` lines to RESULT_FILE, which report.py reads. The export folders
are made here directly (manifest and record files), so only the import is timed.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import zlib


def make_export(folder, n):
    os.makedirs(os.path.join(folder, "users"))
    users = []
    for i in range(n):
        name = f"u{i:06d}"
        data = f"2024-05-01T09:30:00Z {i}".encode()
        os.mkdir(os.path.join(folder, "users", name))
        with open(os.path.join(folder, "users", name, "version"), "wb") as f:
            f.write(data)
        users.append({"id": name, "records": {"version": {
            "file": f"users/{name}/version", "size": len(data), "crc32": "%08x" % zlib.crc32(data)}}})
    manifest = {"format": "persist-export", "format_version": 1, "source": "bench",
                "users": users, "groups": None}
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f)


def main():
    binary, work, out = sys.argv[1:4]
    lines = []
    for n in map(int, sys.argv[4:]):
        base = os.path.join(work, f"import-{n}")
        shutil.rmtree(base, ignore_errors=True)
        make_export(os.path.join(base, "export"), n)
        start = time.monotonic()
        subprocess.run([binary, "import", os.path.join(base, "export"), os.path.join(base, "data")],
                       check=True, stdout=subprocess.DEVNULL, timeout=3600)
        seconds = time.monotonic() - start
        shutil.rmtree(base)
        print(f"persist import of {n:,} entries: {seconds:.2f} s")
        lines.append(f"import_{n}_s={seconds:.3f}")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
