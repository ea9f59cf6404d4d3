/*
 * Makes one pass over the directory entries, judging each from its own bytes without following its
 * links. Unused entries need only be blank, while used ones are counted and go through CheckUsed
 * to the name and clear-field checks. Entry 0 is then checked as the root, so the directory must
 * hold at least one entry. Findings go to the reporter as problems or as milder warnings, and none
 * of them stops the pass.
 */
#include "checker/entry_checks.h"

#include <algorithm>
#include <cstring>

#include "cfb/name.h"
#include "checker/printable.h"
#include "checker/text.h"

namespace cfb::checker {
namespace {

void CheckUnused(const Entries& e, uint32_t i, Reporter* out) {
  static const uint8_t kZero[kEntrySize] = {};
  const uint8_t* p = e.Bytes(i);
  // Bytes 68 to 79 are the three links, left out here because their blank value is NOSTREAM, not
  // zero.
  bool zero = memcmp(p, kZero, 68) == 0 && memcmp(p + 80, kZero, kEntrySize - 80) == 0;
  bool links = e.Left(i) == kNoStream && e.Right(i) == kNoStream && e.Child(i) == kNoStream;
  if (!zero) out->Warning(Format("directory: unused entry %u is not zeroed", i));
  // A mix such as 0, 0 and NOSTREAM is neither blank form and gets the last warning.
  bool zero_links = e.Left(i) == 0 && e.Right(i) == 0 && e.Child(i) == 0;
  // Wine leaves unused entries all zero, links included: harmless, since nothing links there.
  if (!links && zero_links) out->Warning(Format("directory: unused entry %u has zero links, not NOSTREAM", i));
  if (!links && !zero_links) out->Warning(Format("directory: unused entry %u has links other than NOSTREAM", i));
}

void CheckName(const Entries& e, uint32_t i, Reporter* out) {
  uint16_t length = Le16(e.Bytes(i) + 64);
  std::u16string name = e.Name(i);
  std::string who = e.Describe(i);
  // The length counts bytes, terminator included: a name of 2 units needs 6, and 6 / 2 - 1 gives 2
  // again.
  if (length > 64 || length % 2 != 0 || length < 2) {
    out->Problem(Format("directory: %s has name length %u, must be even and 2 to 64", who.c_str(), length));
  } else if (static_cast<size_t>(length / 2 - 1) != name.size()) {
    out->Problem(Format("directory: %s has name length %u, but its name holds %zu units and a terminator (%zu)",
                        who.c_str(), length, name.size(), (name.size() + 1) * 2));
  }
  // Name stops at 32 units, so that size means no terminator was found. A length of 64 is then
  // reported above as well, since it stands for 31 units.
  if (name.size() == 32) {
    out->Problem("directory: " + who + " has no terminator in its name");
  } else if (!IsValidName(name)) {
    out->Problem("directory: " + who + " has an invalid name");
  }
}

// What a stream, a storage or the root entry must leave clear.
void CheckClearFields(const Entries& e, uint32_t i, Reporter* out) {
  const uint8_t* p = e.Bytes(i);
  uint8_t type = e.Type(i);
  // The class id is at bytes 80 to 95, the creation time at 100 and the modification time at 108.
  bool zero_clsid = std::all_of(p + 80, p + 96, [](uint8_t b) { return b == 0; });
  bool zero_created = Le64(p + 100) == 0;
  bool zero_modified = Le64(p + 108) == 0;
  if (type == kTypeStream) {
    if (e.Child(i) != kNoStream) out->Warning("directory: stream " + e.Describe(i) + " has a child link");
    if (!zero_clsid) out->Warning("directory: stream " + e.Describe(i) + " has a class id");
    if (!zero_created || !zero_modified) out->Warning("directory: stream " + e.Describe(i) + " has times set");
  }
  // RawSize is used because Size drops the high 32 bits in version 3, which would hide a value
  // left there.
  if (type == kTypeStorage && (e.Start(i) != 0 || e.RawSize(i) != 0)) {
    // Some writers (Wine) give storages ENDOFCHAIN: no sector is claimed, so only a note.
    if (e.Start(i) == kEndOfChain && e.RawSize(i) == 0) {
      out->Warning("directory: storage " + e.Describe(i) + " has starting sector ENDOFCHAIN, not 0");
    } else {
      out->Warning("directory: storage " + e.Describe(i) + " has a starting sector or a size, must be 0");
    }
  }
  // A modification time on the root is accepted.
  if (type == kTypeRoot && !zero_created) out->Warning("directory: the root entry has a creation time");
}

void CheckUsed(const Entries& e, uint32_t i, Reporter* out) {
  uint8_t type = e.Type(i);
  // An unknown type does not end the checks: color and name are still examined.
  if (type != kTypeStorage && type != kTypeStream && type != kTypeRoot) {
    out->Problem(Format("directory: entry %u has object type %u, must be 0, 1, 2 or 5", i, type));
  }
  if (type == kTypeRoot && i != 0) out->Problem(Format("directory: entry %u is a second root entry", i));
  if (e.Color(i) != kRed && e.Color(i) != kBlack) {
    out->Warning(Format("directory: %s has color %u, must be 0 (red) or 1 (black)", e.Describe(i).c_str(), e.Color(i)));
  }
  CheckName(e, i, out);
  CheckClearFields(e, i, out);
}

void CheckRoot(const Entries& e, Reporter* out) {
  if (e.Type(0) != kTypeRoot) {
    out->Problem(Format("directory: entry 0 has object type %u, must be 5 (the root)", e.Type(0)));
    // When entry 0 is not a root, its name and siblings say nothing about one.
    return;
  }
  if (CompareNames(e.Name(0), u"Root Entry") != 0) {
    out->Warning("directory: the root entry is named '" + Printable(e.Name(0)) + "', must be 'Root Entry'");
  }
  if (e.Left(0) != kNoStream || e.Right(0) != kNoStream) out->Warning("directory: the root entry has siblings");
}

}  // namespace

void CheckEntries(const Entries& entries, Reporter* out) {
  CheckReport& report = out->report();
  for (uint32_t i = 0; i < entries.count(); ++i) {
    uint8_t type = entries.Type(i);
    if (type == kTypeUnused) {
      CheckUnused(entries, i, out);
      continue;
    }
    ++report.entries;
    // The root counts as a storage too, so a root with one stream gives 2 entries, 1 storage and 1
    // stream. An unknown type adds to entries alone.
    if (type == kTypeStorage || type == kTypeRoot) ++report.storages;
    if (type == kTypeStream) ++report.streams;
    CheckUsed(entries, i, out);
  }
  CheckRoot(entries, out);
}

}  // namespace cfb::checker
