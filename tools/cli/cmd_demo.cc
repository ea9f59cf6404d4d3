// demo: a new data folder with sample users and groups, written through the library.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "files.h"
#include "store.h"

namespace persist_cli {

namespace fs = std::filesystem;

namespace {

// Appends v with its most significant byte first, the order PNG and the checksum at the end of a
// zlib stream use: 0x01020304 becomes 01 02 03 04.
void Put32(Bytes* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// Appends one PNG chunk: length, type, data, CRC. The length counts data alone, while the CRC
// covers type and data together, which is why the two are joined in body first. Four characters of
// type are read, so it must have at least that many.
void Chunk(Bytes* png, const char* type, const Bytes& data) {
  Put32(png, static_cast<uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png->insert(png->end(), body.begin(), body.end());
  Put32(png, Crc32(body.data(), body.size()));
}

struct Rgb {
  uint8_t r, g, b;
};

// A size x size RGB picture of a light disc on a coloured ground, as a valid PNG whose image
// data is stored uncompressed (so the photo's size follows from the picture's).
Bytes Avatar(uint32_t size, Rgb ground, Rgb disc) {
  Bytes raw;
  const double centre = (size - 1) / 2.0, radius = size * 0.32;
  for (uint32_t y = 0; y < size; ++y) {
    raw.push_back(0);  // filter: none
    for (uint32_t x = 0; x < size; ++x) {
      const bool inside = std::hypot(x - centre, y - centre * 0.8) < radius ||
                          std::hypot(x - centre, (static_cast<double>(y) - size) * 0.9) < size * 0.45;
      const Rgb c = inside ? disc : ground;
      raw.insert(raw.end(), {c.r, c.g, c.b});
    }
  }
  // zlib: header, stored deflate blocks of at most 65535 bytes, Adler-32.
  Bytes z = {0x78, 0x01};
  for (size_t pos = 0; pos < raw.size() || pos == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - pos);
    const bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.insert(z.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(~n),
                       static_cast<uint8_t>(~n >> 8)});
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
             raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    if (last) break;
  }
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  Put32(&z, (b << 16) | a);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  Put32(&header, size);
  Put32(&header, size);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  Chunk(&png, "IHDR", header);
  Chunk(&png, "IDAT", z);
  Chunk(&png, "IEND", {});
  return png;
}

// A vcard record: readable text padded with zeros to the interface's fixed length.
Bytes Card(Kind kind, const std::string& text) {
  Bytes card(text.begin(), text.end());
  // The length depends on the kind. A text longer than the record would be cut here, so the
  // samples must stay shorter.
  card.resize(Info(kind).vcard_size, 0);
  return card;
}

// What Fill writes for one user or group; the two colours matter only when there is a photo.
struct Sample {
  std::string id;
  std::string version;
  std::string card;
  uint32_t photo_size;  // 0: no photo
  Rgb ground, disc;
};

const std::vector<Sample>& Users() {
  static const std::vector<Sample> users = {
      {"ann@example.org",
       "2024-05-01T09:30:00Z",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Example\r\nEMAIL:ann@example.org\r\nEND:VCARD\r\n",
       32,
       {70, 130, 180},
       {250, 235, 215}},
      {"bob@example.org",
       "2024-04-18T17:05:12Z",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob Builder\r\nTEL:+1-555-0100\r\nEND:VCARD\r\n",
       64,
       {46, 139, 87},
       {255, 228, 196}},
      {"chen", "v7", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Chen Li\r\nEND:VCARD\r\n", 0, {}, {}},
      {"zo\xC3\xAB@example.org",
       "2023-12-24T08:00:00Z",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Zo\xC3\xAB Dupont\r\nEND:VCARD\r\n",
       24,
       {178, 34, 34},
       {255, 250, 240}},
  };
  return users;
}

const std::vector<Sample>& Groups() {
  static const std::vector<Sample> groups = {
      {"1001", "3", "NAME:Hiking club\nOWNER:ann\nMEMBERS:ann,bob,chen\n", 48, {255, 140, 0}, {255, 255, 255}},
      {"1002", "1", "NAME:Book circle\nOWNER:zo\xC3\xAB\nMEMBERS:zo\xC3\xAB,ann\n", 0, {}, {}},
      {"2001@groups.example.org",
       "12",
       "NAME:Release team\nOWNER:bob\nMEMBERS:bob,chen\n",
       16,
       {72, 61, 139},
       {230, 230, 250}},
  };
  return groups;
}

void Check(int32_t result, const std::string& shown, const std::string& what) {
  if (result != 0) {
    throw CliError(kExitFailed,
                   shown + ": writing " + what + " failed (the library answered " + std::to_string(result) + ")");
  }
}

// Writes all samples of one kind through a single store: version and vcard for each, a photo only
// where photo_size is not 0.
void Fill(const DataDir& dir, Kind kind, const std::vector<Sample>& samples) {
  const std::string shown = dir.Shown(kind);
  RecordStore store(dir, kind);
  for (const Sample& s : samples) {
    const Bytes version(s.version.begin(), s.version.end());
    Check(store.Write(Record::kVersion, s.id, version), shown, "the version of " + Quoted(s.id));
    Check(store.Write(Record::kVcard, s.id, Card(kind, s.card)), shown, "the vcard of " + Quoted(s.id));
    if (s.photo_size != 0) {
      Check(store.Write(Record::kPhoto, s.id, Avatar(s.photo_size, s.ground, s.disc)), shown,
            "the photo of " + Quoted(s.id));
    }
  }
  if (kind == Kind::kUser) {
    // A user who comes and goes: the space of a large photo stays behind as free sectors.
    const std::string leaver = "leaver@example.org";
    // At 80 x 80 the PNG takes 19348 bytes, more than any photo of the samples above.
    Check(store.Write(Record::kPhoto, leaver, Avatar(80, {0, 0, 0}, {255, 255, 255})), shown,
          "the photo of " + Quoted(leaver));
    if (store.Remove(leaver) != 0) {
      throw CliError(kExitFailed, shown + ": removing " + Quoted(leaver) + " failed");
    }
  }
}

}  // namespace

// Looks for the files of both kinds before making anything, so a folder that already holds either
// one is left as it was.
int RunDemo(const std::string& dir_arg) {
  const DataDir dir = ParseDataDir(dir_arg);
  for (Kind kind : kKinds) {
    if (cfb::Env::Default()->Exists(dir.File(kind).string())) {
      throw CliError(kExitError, dir.Shown(kind) + ": already exists; demo only fills a new folder");
    }
  }
  std::error_code ec;
  fs::create_directories(dir.absolute, ec);
  // An existing folder is no error for create_directories, so demo can also fill a folder that
  // holds neither file.
  if (ec || !fs::is_directory(dir.absolute)) {
    throw CliError(kExitError, dir.shown + ": cannot make the folder" + (ec ? ": " + ec.message() : ""));
  }
  Fill(dir, Kind::kUser, Users());
  Fill(dir, Kind::kGroup, Groups());
  std::printf("made %s: %zu users in %s, %zu groups in %s\n", dir.shown.c_str(), Users().size(),
              dir.Shown(Kind::kUser).c_str(), Groups().size(), dir.Shown(Kind::kGroup).c_str());
  std::printf("try:  persist ls %s\n", dir.shown.c_str());
  std::printf("      persist get %s user ann photo -o ann.png\n", dir.shown.c_str());
  std::printf("      persist tree %s\n", dir.Shown(Kind::kUser).c_str());
  return kExitOk;
}

}  // namespace persist_cli
