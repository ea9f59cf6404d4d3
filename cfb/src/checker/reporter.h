// Where the checker's findings go: the report's problems and warnings, each list capped.
#pragma once

#include <cstddef>
#include <string>

#include "cfb/checker.h"

namespace cfb::checker {

class Reporter {
 public:
  explicit Reporter(CheckReport* report) : report_(report) {}

  // Damage: what misleads a reader (loops, shared sectors, ids out of range, sizes past their
  // chains, names that collide).
  void Problem(std::string line);
  // Deviations that make no reader go wrong or lose data (habits of other writers, leftovers):
  // reported, but the file still counts as sound.
  void Warning(std::string line);
  // Closes the list of problems with the count of those not listed.
  void Finish();

  CheckReport& report() { return *report_; }  // for what the walk saw

 private:
  // Beyond this many lines, problems are only counted.
  static constexpr size_t kMaxListed = 1000;

  CheckReport* report_;
  size_t suppressed_ = 0;
};

}  // namespace cfb::checker
