/*
 * Builds the text of the checker's messages: Format does the printf work, Ranges folds sorted ids
 * into runs through it, and Subject puts a noun and a verb round that list.
 */
#include "checker/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "checker/layout.h"

namespace cfb::checker {

std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // vsnprintf returns the full length even when it had to cut the text, so the copy is limited to
  // the 511 characters that fit.
  return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

std::string SectorName(uint32_t id) {
  switch (id) {
    case kFreeSect: return "FREESECT";
    case kEndOfChain: return "ENDOFCHAIN";
    case kFatSect: return "FATSECT";
    case kDifSect: return "DIFSECT";
    default: break;
  }
  // Of the ids above kMaxRegSect, only 0xFFFFFFFB gets here; the others have names above.
  if (id > kMaxRegSect) return Format("reserved id 0x%08X", id);
  return Format("%u", id);
}

std::string Ranges(const std::vector<uint32_t>& ids) {
  std::string out;
  size_t listed = 0;
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    // The 21st range is replaced by the dots, so a long list stays readable.
    if (++listed > 20) {
      out += "...";
      break;
    }
    out += j == i ? Format("%u", ids[i]) : Format("%u-%u", ids[i], ids[j]);
    i = j + 1;
  }
  return out;
}

std::string Subject(const char* noun, const std::vector<uint32_t>& ids, const char* verb_one, const char* verb_many) {
  const char* verb = ids.size() == 1 ? verb_one : verb_many;
  std::string name = noun;
  if (ids.size() != 1) name = name.back() == 'y' ? name.substr(0, name.size() - 1) + "ies" : name + "s";
  return name + " " + Ranges(ids) + (*verb ? " " : "") + verb;
}

}  // namespace cfb::checker
