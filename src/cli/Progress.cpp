/*
 * Counts finished and failed frames under one mutex and shows them as a redrawn bar or as
 * parseable lines, with free-form messages woven in between. Bar and messages share one
 * process-wide stream, which quietLibraries() can swap for a private copy of stderr. That swap
 * takes no lock, so it must come before other threads print.
 */
#include "Progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Sanitized.h"

namespace hzcli {

namespace {

std::string clock(double seconds) {
  // Rounding to whole seconds before splitting keeps a field from showing 60: 59.6 gives 1:00, and
  // 3725.4 gives 1:02:05.
  const long s = std::lround(seconds);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

// Returns a reference so that quietLibraries() can replace the stream for every later caller.
std::FILE*& messages() {
  static std::FILE* stream = stderr;
  return stream;
}

}  // namespace

std::FILE* messageStream() {
  return messages();
}

void quietLibraries() {
#if !defined(HZ_SANITIZED_BUILD)
  const int copy = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::FILE* stream = copy >= 0 ? fdopen(copy, "w") : nullptr;
  // If a step fails, descriptor 2 and messages() stay as they were. Closing the stream also closes
  // copy.
  if (!stream || null < 0 || dup2(null, STDERR_FILENO) < 0) {
    if (stream) std::fclose(stream);
    if (null >= 0) close(null);
    return;
  }
  close(null);
  std::setvbuf(stream, nullptr, _IONBF, 0);  // as stderr: every message at once
  messages() = stream;
#endif
}

ProgressStyle defaultProgressStyle() {
  // Asks the message stream, not descriptor 2, which is /dev/null once quietLibraries() has
  // succeeded.
  return isatty(fileno(messageStream())) ? ProgressStyle::Bar : ProgressStyle::Lines;
}

Progress::Progress(ProgressStyle style, int total)
    : style_(style), total_(total), start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
  finish();
}

void Progress::frameDone(int frame, const std::string& output) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++done_;
  if (style_ == ProgressStyle::Lines) {
    // Integer division rounds down, so 2 of 3 frames gives 66% and 100% waits for the last one.
    const int percent = total_ > 0 ? done_ * 100 / total_ : 100;
    std::fprintf(stdout, "PROGRESS: %d%% frame %d -> %s\n", percent, frame, output.c_str());
    std::fflush(stdout);
  } else if (style_ == ProgressStyle::Bar) {
    drawBar();
  }
}

void Progress::frameFailed(int frame, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++done_;
  if (style_ == ProgressStyle::Lines) {
    std::string line = message;
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    std::fprintf(stdout, "FAILED: frame %d: %s\n", frame, line.c_str());
    std::fflush(stdout);
  } else if (style_ == ProgressStyle::Bar) {
    drawBar();
  }
}

// The caller must hold mutex_; locking it again here would deadlock.
void Progress::drawBar() {
  constexpr int kWidth = 30;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double fps = elapsed > 0.0 ? done_ / elapsed : 0.0;
  // 7 of 20 frames fill 7 * 30 / 20 = 10 cells, leaving 20 dots. done_ must not exceed total_, or
  // the dot count would go negative.
  const int filled = total_ > 0 ? done_ * kWidth / total_ : kWidth;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  // Uses the average rate since construction: 7 of 20 frames in 3.5 s is 2 fps, so 13 more take
  // 6.5 s, shown as 0:07.
  const std::string left = fps > 0.0 ? clock((total_ - done_) / fps) : std::string("?");
  std::fprintf(messageStream(), "\r[%s] %d/%d frames  %.2f fps  %s left \x1b[K", bar.c_str(), done_,
               total_, fps, left.c_str());
  std::fflush(messageStream());
  drawn_ = true;
}

void Progress::message(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_) std::fputs("\r\x1b[K", messageStream());
  std::fprintf(messageStream(), "hazeloom: %s\n", text.c_str());
  if (drawn_) drawBar();
  std::fflush(messageStream());
}

void Progress::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_) {
    std::fputc('\n', messageStream());
    std::fflush(messageStream());
    // Makes a second call, such as the destructor's, do nothing, and stops later messages from
    // redrawing the bar.
    drawn_ = false;
  }
}

}  // namespace hzcli
