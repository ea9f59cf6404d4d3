#!/usr/bin/env python3
"""Checks who owns the state of the compound-file engine (cfb/src), beside check_layers.py, which
checks the include order. Two rules, for every class and struct under cfb/src:

1. No public non-static data member, except in the value types listed in VALUE_TYPES (plain
   records that the format, the tree or a hand-over consists of): a layer's state is changed
   through the methods of the class that owns it.
2. No hand-down of a higher layer's state: no setter that takes a pointer (`Set...(const X*)`)
   and no data member that points to const state another object owns. What a lower layer must
   know it owns itself, or is told through a call.

ALLOWED lists, by class and member, what still breaks a rule, each with the reason: the list is
to shrink, never to grow. Exits 1 and names each offence (file, line, class, member) that is not
allowed, and each allowed one that no longer exists. Usage: scripts/check_state.py [--all] [engine source folder]
"""
import os
import re
import sys

# Plain records: their fields are what they are for.
VALUE_TYPES = {
    "Header", "DirEntry",        # format.h: the header and a directory entry, parsed and serialized
    "Error",                     # error.h: an error with its status and effect
    "UpcaseRun",                 # name.cc: a row of the case-folding table
    "Links", "TreeNode", "Frame",  # directory/: a node's links, what a lookup learned, a walk's frame
    "Run",                       # alloc/held_units.h: a run of held units
    "CommitRecord",              # txn/commit_record.h: the record's fields, encoded and decoded
    "Span",                      # mini/mini_stream.cc: a stretch of the file to clear
    "Hint", "OpenHints",         # what one object hands to the next open of the same file
    "WatchedFile",               # io/file_watch.h: FileWatch's record of one watched file
    "FileStat",                  # io/env_posix.cc: the status fields the POSIX Env asks for
    "Note",                      # io/file_watch.h: the claim's note a closing holder hands the watch
    "WatchHold",                 # io/env_posix.cc: an open's hold of the watch, handed to its File
}

# (class, member): reason. Out of this change's reach for now; to be tightened.
ALLOWED = {
    ("SparseBitmap", "last_"): "points into its own pages_: the last page found",
}

# Left out: the checker shares nothing with the engine and has its own records.
SKIPPED_FOLDERS = ("checker/",)

HEAD = re.compile(r"(?:^|[\s;}])(class|struct)\s+(?:\w+::)*(\w+)\s*(?:final\s*)?(?::[^;{}()]*)?$")
ACCESS = re.compile(r"^\s*(public|private|protected)\s*:(?!:)")
KEYWORDS_NOT_DATA = ("using ", "typedef ", "friend ", "static ", "template", "enum ", "static_assert",
                     "constexpr ", "inline static ")
SETTER = re.compile(r"\b(Set\w*)\s*\(([^)]*)\)")
# A pointer to a const object of a named type (not to bytes or words, which a cursor keeps into
# a buffer of its own layer while it reads).
CONST_POINTER_MEMBER = re.compile(r"\bconst\s+(?!(?:u?int\d+_t|char|void|uint8_t)\s*\*)[\w:]+\s*\*")


def strip(text):
    """Comments and literals blanked out, newlines kept (for line numbers)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * max(0, j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def top_level_split(text, sep):
    parts, depth, cur = [], 0, []
    for ch in text:
        if ch in "<([{":
            depth += 1
        elif ch in ">)]}":
            depth -= 1
        if ch == sep and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    parts.append("".join(cur))
    return parts


def names_of(statement):
    """The members a data declaration declares (`T a = 1, b;` declares a and b)."""
    names = []
    for k, piece in enumerate(top_level_split(statement, ",")):
        decl = re.split(r"=|\{", piece, maxsplit=1)[0].strip()
        decl = re.sub(r"\[[^\]]*\]$", "", decl).strip()
        m = re.search(r"(\w+)\s*$", decl) if k == 0 else re.match(r"\W*(\w+)", decl)
        names.append(m.group(1) if m else decl)
    return names


def is_function(statement):
    """A declaration with a parameter list (before any initializer), or an operator."""
    return "operator" in statement or "(" in re.split(r"=|\{", statement, maxsplit=1)[0]


def is_data(statement):
    s = statement.strip()
    if not s or any(s.startswith(k) for k in KEYWORDS_NOT_DATA):
        return False
    if re.fullmatch(r"(class|struct)\s+\w+", s):  # a declaration of a nested type
        return False
    return not is_function(s)


def scan(text, rel, findings):
    """Walks the braces: class scopes collect their member statements."""
    stack = []  # each: {"kind": "class"/"block", "name", "access", "stmt", "line"}
    stmt = []
    stmt_line = 1
    line = 1
    i, n = 0, len(text)

    def top():
        return stack[-1] if stack else None

    def finish(statement, at):
        scope = top()
        if scope is None or scope["kind"] != "class":
            return
        s = statement
        while True:
            m = ACCESS.match(s)
            if not m:
                break
            scope["access"] = m.group(1)
            s = s[m.end():]
        s = " ".join(s.split())
        if not s:
            return
        for m in SETTER.finditer(s):
            if "*" in m.group(2):
                findings.append((rel, at, scope["name"], m.group(1), "hands a pointer down"))
        if not is_data(s):
            return
        for member in names_of(s):
            if CONST_POINTER_MEMBER.search(s.split("=")[0]):
                findings.append((rel, at, scope["name"], member, "points to state another object owns"))
            if scope["access"] == "public" and scope["name"] not in VALUE_TYPES:
                findings.append((rel, at, scope["name"], member, "public data member"))

    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
        if c == "{":
            before = "".join(stmt)
            head = HEAD.search(before)
            scope = top()
            in_class = scope is not None and scope["kind"] == "class"
            if head and not re.search(r"\benum\b", before):
                if in_class:  # the access labels before a nested type are the outer class's
                    rest = before
                    while (m := ACCESS.match(rest)):
                        scope["access"] = m.group(1)
                        rest = rest[m.end():]
                # A type declared inside a function body, or in a class's private part, is that
                # function's or that class's own record.
                local = scope is not None and (scope["kind"] == "block" or
                                               (in_class and scope["access"] == "private"))
                stack.append({"kind": "local" if local else "class", "name": head.group(2),
                              "access": "public" if head.group(1) == "struct" else "private"})
                stmt, stmt_line = [], line
            elif in_class and not (is_function(before) or re.search(r"\benum\b", before)):
                # A brace initializer of a data member: part of its statement.
                depth, j = 0, i
                while j < n:
                    if text[j] == "{":
                        depth += 1
                    elif text[j] == "}":
                        depth -= 1
                        if depth == 0:
                            break
                    elif text[j] == "\n":
                        line += 1
                    j += 1
                stmt.append("{}")
                i = j + 1
                continue
            else:
                if in_class and re.search(r"\benum\b", before):
                    stack.append({"kind": "enum"})
                else:
                    if in_class:
                        finish(before + ";", stmt_line)  # a function defined in the class
                    namespace = re.search(r"\bnamespace\b", before) or re.search(r'extern\s+"C"', before)
                    stack.append({"kind": "namespace" if namespace else "block"})
                stmt, stmt_line = [], line
        elif c == "}":
            scope = stack.pop() if stack else None
            stmt, stmt_line = [], line
            if scope and scope["kind"] == "enum":
                stmt = ["enum {}"]  # the rest of the enum's declaration, up to its ";"
        elif c == ";":
            finish("".join(stmt), stmt_line)
            stmt, stmt_line = [], line
        else:
            if not "".join(stmt).strip() and not c.isspace():
                stmt_line = line
            stmt.append(c)
        i += 1


def main():
    args = [a for a in sys.argv[1:] if a != "--all"]
    root = args[0] if args else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "cfb", "src")
    findings = []
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if rel.startswith(SKIPPED_FOLDERS):
                continue
            with open(path, encoding="utf-8") as f:
                scan(strip(f.read()), rel, findings)
    problems, seen = [], set()
    for rel, at, cls, member, what in sorted(findings):
        seen.add((cls, member))
        if (cls, member) not in ALLOWED:
            problems.append(f"{rel}:{at}: {cls}::{member}: {what}")
    for key in sorted(set(ALLOWED) - seen):
        problems.append(f"allowed but gone (take it off ALLOWED): {key[0]}::{key[1]}")
    if "--all" in sys.argv:  # every finding, allowed or not: for counting
        for rel, at, cls, member, what in sorted(findings):
            print(f"{rel}:{at}: {cls}::{member}: {what}" + (" (allowed)" if (cls, member) in ALLOWED else ""))
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"state ownership: {len(seen)} allowed exceptions, no other public field or hand-down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
