#!/usr/bin/env python3
"""Checks the include graph of the compound-file engine (cfb/src): every header (and every source
of the layers in SOURCES_CHECKED) includes only headers of its own layer and of the layers below it. Layers, bottom first, are listed in LAYERS;
a file belongs to the layer whose folder (or file name) it is in. Public headers ("cfb/...") and
system headers are the engine's interface and its platform, open to every layer; the testing
library ("cfb/testing/...") is above the engine and open to none. A layer in ISOLATED may
include, of the other layers, only the files listed for it: the checker shares nothing with the
engine.

Exits 1 and names each offending include when a file reaches up or out of its isolation, or when a
file under cfb/src belongs to no layer. Usage: scripts/check_layers.py [engine source folder]
"""
import os
import re
import sys

# Bottom first. Each entry: the layer's name and what is in it (a folder ending in "/", or a file
# of cfb/src itself).
LAYERS = [
    ("format", ["format.h", "error.h", "sparse_bitmap.h", "upcase_table.inc", "name.cc", "status.cc"]),
    ("io", ["io/"]),
    ("sectors", ["sectors/"]),
    ("alloc", ["alloc/"]),
    ("directory", ["directory/"]),
    ("mini", ["mini/"]),
    ("streams", ["streams/"]),
    ("txn", ["txn/"]),
    ("engine", ["engine.h", "engine.cc"]),
    ("api", ["compound_file.cc"]),
    ("checker", ["checker/"]),
]

# Layers whose .cc files are checked too (all of them below the engine: each is a class of its own;
# and the checker).
SOURCES_CHECKED = {"format", "io", "sectors", "alloc", "directory", "mini", "streams", "txn", "checker"}

# Layers that may include, of the other layers' files, only those listed (besides public headers).
ISOLATED = {"checker": set()}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel):
    for rank, (_, members) in enumerate(LAYERS):
        for m in members:
            if (m.endswith("/") and rel.startswith(m)) or rel == m:
                return rank
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "cfb", "src")
    problems = []
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            rank = layer_of(rel)
            if rank is None:
                problems.append(f"{rel}: in no layer (add it to LAYERS in {sys.argv[0]})")
                continue
            if not name.endswith(".h") and not (name.endswith(".cc") and LAYERS[rank][0] in SOURCES_CHECKED):
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                if inc.startswith("cfb/testing/"):
                    problems.append(f'{rel}: includes "{inc}" of the testing library, which the engine never uses')
                    continue
                if inc.startswith("cfb/"):
                    continue  # a public header
                # Relative to the including file first, then to cfb/src, as the compiler looks.
                target = os.path.relpath(os.path.normpath(os.path.join(folder, inc)), root)
                if not os.path.exists(os.path.join(root, target)):
                    target = inc
                target = target.replace(os.sep, "/")
                want = layer_of(target)
                if want is None:
                    problems.append(f'{rel}: includes "{inc}", which is in no layer')
                elif want > rank:
                    problems.append(f'{rel} ({LAYERS[rank][0]}): includes "{inc}" of the higher layer '
                                    f"{LAYERS[want][0]}")
                elif (LAYERS[rank][0] in ISOLATED and want != rank
                      and target not in ISOLATED[LAYERS[rank][0]]):
                    problems.append(f'{rel} ({LAYERS[rank][0]}): includes "{inc}" of the layer '
                                    f"{LAYERS[want][0]}, which it shares nothing with")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} violation(s); layers, bottom first: "
              + " < ".join(n for n, _ in LAYERS), file=sys.stderr)
        return 1
    print("check_layers: the include graph of cfb/src follows its layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
