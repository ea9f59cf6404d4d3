// The words of the checker's messages: printf-style lines, sector ids as a reader names them, and
// lists of ids in ranges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cfb::checker {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A sector id as a reader would name it: "FREESECT", "ENDOFCHAIN", ..., or its number.
std::string SectorName(uint32_t id);

// "4-9, 12" for a sorted list of ids (the first 20 ranges, then "...").
std::string Ranges(const std::vector<uint32_t>& ids);

// "sector 4 is" or "sectors 4-9, 12 are" for a sorted list of ids, with the verb that goes with
// the count (none when it is empty).
std::string Subject(const char* noun, const std::vector<uint32_t>& ids, const char* verb_one, const char* verb_many);

}  // namespace cfb::checker
