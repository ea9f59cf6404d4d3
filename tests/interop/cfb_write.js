#!/usr/bin/env node
// Writes compound files with the npm package `cfb` (an independent implementation), for the
// engine to read in its interop tests.
//
//   npm ci && node cfb_write.js OUTDIR
//
// Writes OUTDIR/*.cfb and OUTDIR/manifest.json, and prints the manifest. The manifest describes
// each file as `cfb` reads it back (which includes the "\u0001Sh33tJ5" stream `cfb` adds to
// every file), in the same shape as olefile_dump.py: every storage and stream path below the
// root, sorted, with its type, size and the SHA-256 of its bytes, plus the header's major
// version and sector size. The fixtures are committed with their manifest, so the tests do not
// need node; run this again only to change them.

'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const CFB = require('cfb');

// Deterministic bytes that differ from stream to stream (xorshift32 seeded from the path).
function bytesFor(seedText, size) {
  let x = 2166136261;
  for (const ch of seedText) x = Math.imul(x ^ ch.codePointAt(0), 16777619) >>> 0;
  if (x === 0) x = 1;
  const out = Buffer.alloc(size);
  for (let i = 0; i < size; ++i) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

// Each fixture: storages (paths ending in "/", created even when empty) and streams.
const FIXTURES = [
  {
    // Stream sizes on both sides of the 4096-byte mini stream cutoff, and nested storages.
    file: 'npm_cfb_sizes.cfb',
    quirks: ['empty streams start at sector 0, not at ENDOFCHAIN'],
    storages: ['Empty/'],
    streams: [
      ['zero', 0], ['one', 1], ['hundred', 100], ['s4095', 4095], ['s4096', 4096],
      ['s4097', 4097], ['s70000', 70000],
      ['Docs/inner', 5000], ['Docs/small', 10], ['Docs/Deeper/leaf', 64],
      ['Docs/Deeper/Deepest/last', 4096],
    ],
  },
  {
    // Names outside ASCII: Latin-1, Greek, CJK, a surrogate pair, a control character as
    // the property-set streams use, and the longest name the format allows (31 units).
    file: 'npm_cfb_names.cfb',
    quirks: [],
    storages: [],
    streams: [
      ['Ünïcödé', 10], ['Ελληνικά', 20], ['日本語のストリーム', 30], ['emoji 😀 x', 40],
      ['\u0005SummaryInformation', 50], ['a'.repeat(31), 60], ['with space. and dots', 70],
      ['Ordner ä/Datei ß', 5000], ['Ordner ä/Ωμέγα/ЖУК', 80], ['ǅ title case', 90],
    ],
  },
  {
    // Many siblings. `cfb` links siblings as one long chain, not as a balanced tree.
    file: 'npm_cfb_siblings.cfb',
    quirks: ['siblings form one chain of right links, every node black'],
    storages: [],
    streams: Array.from({length: 400}, (_, i) => [`item${String(i).padStart(4, '0')}`, 8 + (i % 50)]),
  },
];

function build(fixture) {
  const container = CFB.utils.cfb_new();
  for (const storage of fixture.storages) CFB.utils.cfb_add(container, '/' + storage, null);
  for (const [name, size] of fixture.streams) {
    CFB.utils.cfb_add(container, '/' + name, bytesFor(name, size));
  }
  return CFB.write(container, {type: 'buffer'});
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

function describe(buffer) {
  const read = CFB.read(buffer, {type: 'buffer'});
  const root = read.FullPaths[0];
  const entries = [];
  read.FileIndex.forEach((entry, i) => {
    if (entry.type !== 1 && entry.type !== 2) return;  // unused entries
    const full = read.FullPaths[i];
    if (!full.startsWith(root)) throw new Error('path outside the root: ' + full);
    const p = full.slice(root.length).replace(/\/$/, '');
    if (entry.type === 1) {
      entries.push({path: p, type: 'storage', size: 0});
    } else {
      const content = Buffer.from(entry.content || []);
      entries.push({path: p, type: 'stream', size: content.length, sha256: sha256(content)});
    }
  });
  const byPath = (a, b) => {
    const x = a.path.split('/'), y = b.path.split('/');
    for (let i = 0; i < Math.min(x.length, y.length); ++i) {
      if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;  // UTF-16 unit order
    }
    return x.length - y.length;
  };
  entries.sort(byPath);
  return {
    major_version: buffer.readUInt16LE(26),
    sector_size: 1 << buffer.readUInt16LE(30),
    root: {name: read.FileIndex[0].name},
    entries,
  };
}

// The read-back must hold every stream with the bytes that were written.
function verify(fixture, description) {
  const found = new Map(description.entries.map((e) => [e.path, e]));
  for (const [name, size] of fixture.streams) {
    const e = found.get(name);
    if (!e || e.type !== 'stream' || e.sha256 !== sha256(bytesFor(name, size))) {
      throw new Error(`${fixture.file}: stream ${JSON.stringify(name)} did not round-trip`);
    }
  }
  for (const storage of fixture.storages) {
    const e = found.get(storage.replace(/\/$/, ''));
    if (!e || e.type !== 'storage') throw new Error(`${fixture.file}: storage ${storage} missing`);
  }
}

// JSON with one entry per line, so that a change to a fixture reads well in a diff.
function format(manifest) {
  const files = manifest.files.map((f) => {
    const {entries, ...head} = f;
    const lines = entries.map((e) => '    ' + JSON.stringify(e));
    const headText = JSON.stringify(head).slice(0, -1);
    return `  ${headText},\n   "entries": [\n${lines.join(',\n')}\n   ]}`;
  });
  return `{"writer": ${JSON.stringify(manifest.writer)},\n "files": [\n${files.join(',\n')}\n ]}\n`;
}

function main() {
  const outdir = process.argv[2];
  if (!outdir) {
    process.stderr.write('usage: node cfb_write.js OUTDIR\n');
    process.exit(64);
  }
  fs.mkdirSync(outdir, {recursive: true});
  const manifest = {
    writer: `npm cfb ${CFB.version}`,
    files: [],
  };
  for (const fixture of FIXTURES) {
    const buffer = build(fixture);
    fs.writeFileSync(path.join(outdir, fixture.file), buffer);
    const description = describe(buffer);
    verify(fixture, description);
    manifest.files.push({file: fixture.file, quirks: fixture.quirks, ...description});
  }
  const text = format(manifest);
  fs.writeFileSync(path.join(outdir, 'manifest.json'), text);
  process.stdout.write(text);
}

main();
