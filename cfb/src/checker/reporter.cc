/*
 * Appends findings to the report's two lists, each capped at kMaxListed. Finish belongs after the
 * last Problem, since it pushes its closing line past the cap.
 */
#include "checker/reporter.h"

#include <utility>

#include "checker/text.h"

namespace cfb::checker {

void Reporter::Problem(std::string line) {
  if (report_->problems.size() < kMaxListed) {
    report_->problems.push_back(std::move(line));
  } else {
    ++suppressed_;
  }
}

void Reporter::Warning(std::string line) {
  if (report_->warnings.size() < kMaxListed) report_->warnings.push_back(std::move(line));
}

void Reporter::Finish() {
  if (suppressed_ > 0) report_->problems.push_back(Format("... and %zu more problems not listed", suppressed_));
}

}  // namespace cfb::checker
