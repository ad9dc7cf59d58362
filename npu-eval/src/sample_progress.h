// The evaluation's progress bar on stderr for work counted in samples or trials.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "quorvia_quantizer/progress_text.h"
#include "values.h"

namespace npu_eval {

// A bar on stderr for work counted in samples, labelled with its phase ("float run: 50%|..."):
// only on a terminal, only once the work has taken a second (quick work stays quiet), redrawn at
// most ten times a second.
class SampleProgress {
 public:
  SampleProgress(std::size_t total, std::string label, const char* unit = "samples")
      : total_(total), label_(std::move(label)), unit_(unit), terminal_(::isatty(2) != 0) {}
  void set(std::size_t done) {
    const Clock::time_point now = Clock::now();
    if (!terminal_ || now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) return;
    draw(done, "");
  }
  // One more sample done, from any thread.
  void add_one() {
    const std::lock_guard<std::mutex> lock(mutex_);
    set(++done_);
  }
  void finish(std::size_t done) {
    if (drawn_) draw(done, "\n");
  }
  // After add_one() calls.
  void finish() { finish(done_); }

 private:
  void draw(std::size_t done, const char* end) {
    last_ = Clock::now();
    drawn_ = true;
    const std::string text = quorvia_quantizer::progress_text(done, total_, seconds_since(start_), unit_, label_);
    std::fprintf(stderr, "\r\x1b[2K%s%s", text.c_str(), end);
    std::fflush(stderr);
  }
  std::size_t total_;
  std::string label_;
  const char* unit_;
  bool terminal_;
  bool drawn_ = false;
  std::mutex mutex_;
  std::size_t done_ = 0;
  Clock::time_point start_ = Clock::now(), last_ = start_;
};

}  // namespace npu_eval
