// The harness every bench area shares: the standard frame, the thread pool,
// the registry of comparisons and the summary they feed.
//
// An area file adds a row with one registration at namespace scope:
//
//   const bool kRow = hzbench::add({"gaussian50", oursSide, peerSide, {targets}});
//
// Each side is measured as its own Google Benchmark entry "<case>/<side>", with
// wall-clock time; the summary reports the medians over the repetitions of the
// same run, as ratios to the peer and to one full-frame copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "HZCpuBackend.h"
#include "HZEngine.h"
#include "TestPool.h"

namespace hzbench {

// The frame every timed case works on: float RGBA, premultiplied, with
// deterministic content (gradients, fine detail, hard edges, highlights above
// 1, varying and zero alpha). 3840 x 2160 unless --quick or --frame=WxH; made
// on first use and kept for the whole run.
const hz::Buf& frame();
// The frame's rectangle in layer pixels: {0, 0, w, h}.
hz::Rect frameRect();
// The frame's size in bytes (float RGBA): the unit of peak_frames.
double frameBytes();
// The pool every case runs on: one worker per core the process may run on,
// the caller included.
hztest::TestPool& pool();
// A pool of the calling thread alone, for rows that compare one core with one.
hztest::TestPool& onePool();
// True under --quick: a smoke run on a small frame, timings meaningless.
bool quickMode();
// True under --growth: the cost-growth report runs after the timed rows.
bool growthMode();
// A frame of w x h pixels with the standard frame's pattern scaled to it; null
// when the memory cannot be had.
std::shared_ptr<hz::Buf> patternFrame(int w, int h);

// A w x h engine buffer owned by the bench (released when the last copy of the
// pointer goes); null when the memory cannot be had. Its content is not set.
std::shared_ptr<hz::Buf> newBuf(int w, int h);

// Runs body(i) for i in [0, n) on the pool; false when the pool gave up.
template <class Body>
bool parallelFor(int n, Body& body) {
  return pool().run(n, &body, [](void* context, int i) { (*static_cast<Body*>(context))(i); });
}

// One timed call. Returns false on failure, with the reason in `error`.
using Operation = std::function<bool(std::string& error)>;

// One side of a comparison. `prepare` runs untimed before the side's first
// timed call and returns the operation (empty on failure, with the reason in
// `error`); whatever the operation holds is released before the next side is
// prepared, so only one side's buffers are alive at a time.
struct Side {
  std::string name;  // no spaces: it appears as peer=<name>
  std::function<Operation(std::string& error)> prepare;
};

// What a target is judged on: peer_ms / ours_ms, ours_ms / peer_ms,
// ours_ms / copy_ms, what ours costs beyond the peer in frame copies,
// (ours_ms - peer_ms) / copy_ms, the peak memory ours takes beyond the
// peer's in frame sizes (bytes of the frame), for sides that note it, or
// ours_ms itself (for goals set in time).
enum class Metric { Speedup, Ratio, FrameCopies, ExtraCopies, PeakFrames, Milliseconds };
enum class Op { AtLeast, AtMost, Above, Below };

// A goal of the issue tracker, printed as met or missed.
struct Target {
  Metric metric;
  Op op;
  double value;
};

// The unit of every frame_copies figure: one copy of the frame's bytes by
// memcpy, split into about four chunks per thread of the pool. Also the peer
// of any row that moves a frame of pixels.
Side frameCopy();

// The whole frame through the engine's render entry on `on`, as smart render
// calls it: a backend per render, the output allocated by render and released
// after.
Side renderSide(const hz::Settings& settings, const hz::Geometry& geometry = {},
                hz::Parallel& on = pool());
// The engine's render of the frame, copied into a bench buffer (for accuracy
// checks); null with the reason in `error`.
std::shared_ptr<hz::Buf> renderedFrame(const hz::Settings& settings, std::string& error);

// One row of the summary: our side, optionally a peer measured in the same run.
struct Comparison {
  std::string name;  // no spaces: it appears as case=<name>
  Side ours;
  std::optional<Side> peer;
  std::vector<Target> targets;
  // Iterations per repetition; 0 lets the library choose by its minimum time.
  // Use it for rows whose single call takes seconds.
  int64_t iterations = 0;
};

// A side that runs a child process notes the child's peak resident memory
// (bytes) after each call; the summary shows the largest as ours_peak_mb and
// peer_peak_mb.
void notePeakMemory(double bytes);

// Adds a row; rows are measured in the order they were added (per area file).
// Returns true so that a namespace-scope constant can hold the registration.
bool add(Comparison comparison);

// Adds an untimed check that runs after the timed cases and prints its own
// lines (e.g. accuracy figures) to `out`; false marks the run failed.
bool addCheck(std::string name, std::function<bool(std::ostream& out)> check);

}  // namespace hzbench
