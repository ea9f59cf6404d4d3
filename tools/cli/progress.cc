/*
 * Keeps a one-line bar current by rewriting it in place with a carriage return. Draw skips the
 * write while the per-mille value equals the last one drawn, so anything that wipes the line must
 * also reset that value.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace persist_cli {

namespace {
constexpr int kBarWidth = 30;
}

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), active_(::isatty(STDERR_FILENO) == 1) {
  Draw();
}

Progress::~Progress() { Clear(); }

void Progress::Advance(uint64_t steps) {
  done_ += steps;
  Draw();
}

void Progress::Note(const std::string& message) {
  Clear();
  std::fprintf(stderr, "%s\n", message.c_str());
  // Clear wiped the bar but progress has not moved; without a value no real per-mille equals, Draw
  // would return early and leave the line blank.
  drawn_permille_ = UINT64_MAX;
  Draw();
}

void Progress::Draw() {
  if (!active_) return;
  // A total of zero counts as finished, which also avoids dividing by zero. For 45 of 300 this
  // gives 150, and 150 * 30 / 1000 fills 4 of the 30 cells.
  const uint64_t permille = total_ == 0 ? 1000 : done_ * 1000 / total_;
  // Redraw only when the bar visibly moves, however many steps there are.
  if (permille == drawn_permille_) return;
  drawn_permille_ = permille;
  const int filled = static_cast<int>(permille * kBarWidth / 1000);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kBarWidth - filled), '.');
  std::fprintf(stderr, "\r%s [%s] %llu/%llu", label_.c_str(), bar.c_str(), static_cast<unsigned long long>(done_),
               static_cast<unsigned long long>(total_));
  std::fflush(stderr);
}

void Progress::Clear() {
  if (!active_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}

}  // namespace persist_cli
