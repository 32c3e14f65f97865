// Progress of a render and the messages around it. On a terminal a bar on
// stderr (frames done, frames per second, time left); otherwise one flushed
// line per finished frame on stdout, "PROGRESS: 37% frame 1037 -> out.1037.exr",
// or "FAILED: frame 1038: MESSAGE" for a bad one, for render farms to parse. Errors and warnings go
// to stderr and never tear the bar. All members are safe to call from several threads.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace hzcli {

enum class ProgressStyle { None, Bar, Lines };

class Progress {
 public:
  Progress(ProgressStyle style, int total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A frame is finished (written, or skipped with --skip-existing).
  void frameDone(int frame, const std::string& output);
  // A frame failed: counted as done, and with lines "FAILED: frame N: MESSAGE"
  // on stdout beside the progress lines (the message on one line).
  void frameFailed(int frame, const std::string& message);
  // A line on stderr ("hazeloom: " is prefixed), clearing the bar first.
  void message(const std::string& text);
  // Ends the bar's line.
  void finish();

 private:
  void drawBar();
  ProgressStyle style_;
  int total_;
  int done_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
};

// The default style: a bar when stderr is a terminal, else lines.
ProgressStyle defaultProgressStyle();

// Where the tool's own messages go: stderr, or a copy of it once
// quietLibraries() has run.
std::FILE* messageStream();

// Codec libraries print lines of their own on stderr (libpng's "libpng error:
// ..." ahead of our message saying the same thing): from now on stderr goes
// to /dev/null and the tool's messages to a copy of it. Sanitizer builds keep
// stderr, where their reports go.
void quietLibraries();

}  // namespace hzcli
