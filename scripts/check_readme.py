#!/usr/bin/env python3
"""Keeps README.md exact where it shows code and commands.

    check_readme.py snippet [--update]    the library snippet is the marked part of examples/host.cc
    check_readme.py tools --binary PERSIST
                                          every command line the tool table allows runs, exit 0,
                                          on a folder made by 'persist demo'

The snippet is the code block after the line "<!-- README snippet: examples/host.cc -->": the
include line, an empty line, then the lines of host.cc between "// README: begin" and
"// README: end", one indentation level less. --update writes it into README.md.

The tool table's first column holds each command's syntax in backticks: `a|b` are alternatives,
`[x]` is optional, and the capital words are placeholders (DIR, ID, FILE, OUT, IN). Every
combination is run, each on a new demo folder; a row of two commands (export, then import) runs
them in order on one folder.
"""
import argparse
import itertools
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
HOST = os.path.join(ROOT, "examples", "host.cc")
MARKER = "<!-- README snippet: examples/host.cc -->"
INCLUDE = "#include <persist/local_data_storage_factory.h>"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def host_part():
    lines = read(HOST).split("\n")
    begin = next(i for i, l in enumerate(lines) if l.strip().startswith("// README: begin"))
    end = next(i for i, l in enumerate(lines) if l.strip() == "// README: end")
    part = [l[2:] if l.startswith("  ") else l for l in lines[begin + 1:end]]
    return "\n".join([INCLUDE, ""] + part)


def readme_block(text):
    """(start, end) of the code between the fences after the marker."""
    at = text.index(MARKER)
    start = text.index("```cpp\n", at) + len("```cpp\n")
    end = text.index("\n```", start)
    return start, end


def snippet(update):
    text = read(README)
    start, end = readme_block(text)
    want = host_part()
    if text[start:end] == want:
        print("README snippet: the same as examples/host.cc")
        return 0
    if update:
        with open(README, "w", encoding="utf-8") as f:
            f.write(text[:start] + want + text[end:])
        print("README snippet: updated from examples/host.cc")
        return 0
    print("README snippet differs from examples/host.cc (check_readme.py snippet --update):")
    print(text[start:end])
    return 1


def table_syntaxes():
    """The backticked command lines of the tool table, each row a list of token lists."""
    rows = []
    for line in read(README).split("\n"):
        cell = line.split(" | ")[0]
        if not cell.startswith("| `persist "):
            continue
        commands = re.findall(r"`([^`]*)`", cell.replace("\\|", "|"))
        rows.append([c.split()[1:] if c.startswith("persist ") else c.split() for c in commands])
    return rows


def expansions(tokens):
    """Every command line a syntax allows: [x] with and without, a|b each."""
    choices = []
    for token in tokens:
        optional = token.startswith("[") and token.endswith("]")
        words = token[1:-1] if optional else token
        options = [[w] for w in words.split("|")]
        choices.append(options + [[]] if optional else options)
    for combination in itertools.product(*choices):
        yield [w for part in combination for w in part]


VCARD = {"user": 2176, "group": 3307}
SAMPLE_ID = {"user": "ann", "group": "1001"}
FILE_OF = {"user": "user.dat", "group": "qun.dat"}


def run_line(binary, words, place):
    """Fills in the placeholders of one command line and runs it; returns (argv, result)."""
    command = words[0]
    kind = next((w for w in words if w in VCARD), "user")
    record = next((w for w in words if w in ("version", "vcard", "photo")), None)
    stdin = None
    argv = []
    for w in words:
        if w == "DIR":
            w = place["imported"] if command == "import" else place["dir"]
        elif w == "ID":
            w = SAMPLE_ID[kind]
        elif w in ("OUT", "IN"):
            w = place["out"]
        elif w == "FILE" and command == "get":
            w = os.path.join(place["tmp"], "got")
        elif w == "FILE" and command == "put":
            w = os.path.join(place["tmp"], "new")
        elif w == "FILE":
            w = os.path.join(place["dir"], "user.dat")
        argv.append(w)
    if command == "put":
        data = bytes(VCARD[kind]) if record == "vcard" else b"new bytes"
        with open(os.path.join(place["tmp"], "new"), "wb") as f:
            f.write(data)
        stdin = data
    result = subprocess.run([binary] + argv, input=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=120)
    return argv, result


def tools(binary):
    rows = table_syntaxes()
    if len(rows) < 8:
        print(f"the tool table has {len(rows)} command rows; expected every command")
        return 1
    failures = 0
    runs = 0
    for row in rows:
        for lines in itertools.product(*(list(expansions(tokens)) for tokens in row)):
            with tempfile.TemporaryDirectory() as tmp:
                place = {"tmp": tmp, "dir": os.path.join(tmp, "data"),
                         "out": os.path.join(tmp, "export"), "imported": os.path.join(tmp, "copy")}
                if lines[0][0] != "demo":
                    subprocess.run([binary, "demo", place["dir"]], check=True,
                                   stdout=subprocess.DEVNULL)
                else:
                    place["dir"] = os.path.join(tmp, "new")
                for words in lines:
                    argv, result = run_line(binary, words, place)
                    runs += 1
                    if result.returncode != 0:
                        failures += 1
                        print(f"FAILED (exit {result.returncode}): persist {' '.join(argv)}\n"
                              f"{result.stderr.decode(errors='replace')}")
                    elif words[0] == "get" and "FILE" in words and not os.path.getsize(argv[-1]):
                        failures += 1
                        print(f"FAILED (nothing written): persist {' '.join(argv)}")
    print(f"README tool table: {runs} command lines run, {failures} failed")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    snip = sub.add_parser("snippet")
    snip.add_argument("--update", action="store_true")
    tool = sub.add_parser("tools")
    tool.add_argument("--binary", required=True)
    args = parser.parse_args()
    if args.what == "snippet":
        return snippet(args.update)
    return tools(os.path.abspath(args.binary))


if __name__ == "__main__":
    sys.exit(main())
