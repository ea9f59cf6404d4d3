// A one-line progress bar on standard error, drawn only when standard error is a terminal, so
// that scripts and logs see nothing of it.
#pragma once

#include <cstdint>
#include <string>

namespace persist_cli {

class Progress {
 public:
  Progress(std::string label, uint64_t total);
  ~Progress();  // clears the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Advance(uint64_t steps = 1);
  // Prints a message on its own line (standard error), keeping the bar below it.
  void Note(const std::string& message);

 private:
  void Draw();
  void Clear();

  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  uint64_t drawn_permille_ = UINT64_MAX;
  bool active_;
};

}  // namespace persist_cli
