"""What a repair must keep, computed from the raw bytes alone, apart from the tool's salvage reader.

A sound version-3 compound file is read here with just enough of the format to say, for every
stream, which bytes it depends on: the header, the FAT slots of the mini FAT's and the mini
stream's chains and of its own chain (or its mini FAT slots), the directory entries
on its path (each storage above it and every node of each sibling tree on the way down), and its
own data. A damage is the set of bytes that differ (bytes cut off the end count as changed). A
stream must be kept, with its bytes, at its path when the damage touches none of what it depends
on (the directory's own chain is not among it: its rest can be found), and no changed link of the directory points at an entry on its path: such a link makes two
storages reach one entry, and which of them holds it may not be told (then it is lost, not moved).
"""
import struct

END, FREE, NOSTREAM = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


class Model:
    """A sound version-3 file: its streams by path, with their bytes and what they depend on."""

    def __init__(self, data):
        assert struct.unpack_from("<H", data, 30)[0] == 9, "version 3 only"
        self.data = data
        self.fat_sectors = [s for s in (u32(data, 76 + 4 * i) for i in range(109)) if s != FREE]
        self.fat = []
        for s in self.fat_sectors:
            self.fat.extend(struct.unpack_from("<128I", data, self.offset(s)))
        self.dir_chain = self.chain(u32(data, 48))
        self.minifat_chain = self.chain(u32(data, 60)) if u32(data, 60) != END else []
        self.minifat = []
        for s in self.minifat_chain:
            self.minifat.extend(struct.unpack_from("<128I", data, self.offset(s)))
        self.entries = [self.offset(s) + 128 * k for s in self.dir_chain for k in range(4)]
        root = self.entries[0]
        self.mini_chain = self.chain(u32(data, root + 116)) if u32(data, root + 116) != END else []
        self.streams = {}  # path -> (bytes, set of byte offsets it depends on)
        self.path_entries = {}  # path -> entry numbers on its way down, itself included
        self.walk(0, "", [0])

    @staticmethod
    def offset(sector):
        return (sector + 1) * 512

    def chain(self, start):
        out = []
        while start != END:
            out.append(start)
            start = self.fat[start]
        return out

    def fat_slot(self, sector):
        at = self.offset(self.fat_sectors[sector // 128]) + 4 * (sector % 128)
        return set(range(at, at + 4))

    def entry(self, n):
        off = self.entries[n]
        length = struct.unpack_from("<H", self.data, off + 64)[0]
        return {"name": self.data[off:off + length - 2].decode("utf-16-le"), "type": self.data[off + 66],
                "left": u32(self.data, off + 68), "right": u32(self.data, off + 72),
                "child": u32(self.data, off + 76), "start": u32(self.data, off + 116),
                "size": u32(self.data, off + 120)}  # version 3: the high half is ignored

    def walk(self, storage, path, way):
        nodes = [(self.entry(storage)["child"], way)]
        while nodes:
            n, down = nodes.pop()
            if n == NOSTREAM:
                continue
            e = self.entry(n)
            here = down + [n]
            nodes.append((e["left"], here))
            nodes.append((e["right"], here))
            p = path + "/" + e["name"]
            self.path_entries[p] = here
            if e["type"] == 1:
                self.walk(n, p, here)
            elif e["type"] == 2:
                self.streams[p] = self.stream(e, here)

    def stream(self, e, way):
        deps = set(range(512))
        for n in way:
            deps |= set(range(self.entries[n], self.entries[n] + 128))
        size = e["size"]
        if size >= 4096:
            sectors = self.chain(e["start"])
            for s in sectors:
                deps |= self.fat_slot(s) | set(range(self.offset(s), self.offset(s) + 512))
            body = b"".join(self.data[self.offset(s):self.offset(s) + 512] for s in sectors)
            return body[:size], deps
        for s in self.minifat_chain + self.mini_chain:
            deps |= self.fat_slot(s)
        body, m = b"", e["start"]
        while m != END and size:
            slot = self.offset(self.minifat_chain[m // 128]) + 4 * (m % 128)
            deps |= set(range(slot, slot + 4))
            at = self.offset(self.mini_chain[m * 64 // 512]) + m * 64 % 512
            deps |= set(range(at, at + 64))
            body += self.data[at:at + 64]
            m = self.minifat[m]
        return body[:size], deps


def changed(original, damaged):
    """Offsets of the bytes a damage changed; bytes cut off the end count."""
    out = {i for i in range(min(len(original), len(damaged))) if original[i] != damaged[i]}
    return out | set(range(len(damaged), len(original)))


def must_keep(original, damaged, model=None):
    """{path: bytes} of the streams a repair of damaged must keep at their paths."""
    model = model or Model(original)
    touched = changed(original, damaged)
    # Entries a changed link of the damaged file now points at.
    aimed = set()
    for n, off in enumerate(model.entries):
        for field in (68, 72, 76):
            if touched & set(range(off + field, off + field + 4)):
                aimed.add(u32(damaged, off + field) if off + field + 4 <= len(damaged) else NOSTREAM)
    keep = {}
    for path, (body, deps) in model.streams.items():
        if deps & touched or aimed & set(model.path_entries[path]):
            continue
        keep[path] = body
    return keep
