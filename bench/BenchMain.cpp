// The harness: options, the standard frame and pool, the frame-copy unit,
// registration of every row with Google Benchmark, and the summary.
#include <benchmark/benchmark.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Bench.h"
#include "GeglPeer.h"

#ifdef HZ_BENCH_HOST
#include "HZHost.h"
#endif

namespace hzbench {

namespace {

// Times the registered sides with Google Benchmark and turns their medians into ratios against a
// peer and against a plain copy of the frame. Rows and checks gather in lists before main runs;
// main then settles the options, puts the copy first and registers a Slot for each side. runSide
// prepares a side outside the timing, Capture files the times under the entry name, and
// printSummary joins them with the peak memory noted under that same name. The frame is built on
// first use from the options, so these must be settled before anything asks for it.
struct Config {
  int w = 3840;
  int h = 2160;
  bool quick = false;
  bool growth = false;
};

Config& config() {
  static Config c;
  return c;
}

// Owns the buffers that newBuf hands out. Its initialiser calls pool(), so the pool is finished
// first and destroyed last; a pool built later would be gone while this backend still refers to
// it.
hz::CpuBackend& backend() {
  static hz::CpuBackend b(pool(), nullptr, nullptr);
  return b;
}

// A local static, not a global: rows register from the initialisers of namespace-scope constants
// in other source files, which may run before this file's own globals are constructed.
std::vector<Comparison>& comparisons() {
  static std::vector<Comparison> list;
  return list;
}

// An accuracy check that main runs after the benchmarks. It writes its lines to the stream it is
// given; returning false makes main print the name as failed and exit with 1.
struct Check {
  std::string name;
  std::function<bool(std::ostream&)> run;
};

std::vector<Check>& checks() {
  static std::vector<Check> list;
  return list;
}

// Mixes a pixel position into a repeatable value in [0, 1), so every run sees the same noise. The
// top 24 bits are kept because a float holds them exactly: the largest, 16777215 / 16777216, stays
// below 1 instead of rounding up to it.
float hash01(uint32_t x, uint32_t y) {
  uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  h *= 0x297a2d39u;
  h ^= h >> 15;
  return static_cast<float>(h >> 8) * (1.0f / 16777216.0f);
}

// Smooth gradients for the wide blurs, one-pixel lines, a checker and noise for
// the narrow ones, sparse highlights far above 1, and alpha that varies softly
// and has a hard-edged hole; colour premultiplied.
hz::float4 patternPixel(int x, int y, int w, int h) {
  // Sampled at the pixel's centre, so u and v stay strictly between 0 and 1: in a frame 4 wide, x
  // = 0 gives 0.125 and x = 3 gives 0.875.
  const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(w);
  const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(h);
  float r = u;
  float g = v;
  float b = 0.5f + 0.5f * std::sin(6.2831853f * (3.0f * u + 2.0f * v));
  // Squares of 8 by 8 pixels: x = 8, y = 0 gives 1 ^ 0 = 1 and inverts red, while x = 8, y = 8
  // gives 0 and leaves it.
  if (((x >> 3) ^ (y >> 3)) & 1) r = 1.0f - r;
  if (x % 17 == 0 || y % 23 == 0) g = 1.0f;
  // Centred on zero, so the noise moves red by up to 0.1 and green by up to 0.05 without shifting
  // their mean. Nothing clamps the result, so a channel can end slightly below 0 or above 1.
  const float n = hash01(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) - 0.5f;
  r += 0.2f * n;
  g -= 0.1f * n;
  // Hashing x / 4 and y / 4 gives the 16 pixels of a block one value, so a highlight is a 4 by 4
  // square; about 0.2% of blocks pass. The offset on y keeps this draw apart from the per-pixel
  // noise above.
  if (hash01(static_cast<uint32_t>(x / 4), static_cast<uint32_t>(y / 4) + 7919u) > 0.998f)
    r = g = b = 8.0f;
  float a = 1.0f;
  // Scaling dy by h / w measures both axes in frame widths, which makes the soft area a circle in
  // pixels and not an ellipse.
  const float dx = u - 0.5f, dy = (v - 0.5f) * static_cast<float>(h) / static_cast<float>(w);
  const float d = std::sqrt(dx * dx + dy * dy);
  // Alpha climbs from 0.4 at the centre to 1 at a distance of 0.2, where it meets the opaque
  // surroundings without a step; at 0.1 it is 0.4 + 0.6 * 0.5 = 0.7.
  if (d < 0.2f) a = 0.4f + 0.6f * d / 0.2f;
  if (v > 0.85f && u < 0.25f) a = 0.0f;
  return hz::float4{r * a, g * a, b * a, a};
}

std::shared_ptr<hz::Buf> makeFrame() {
  const Config& c = config();
  std::shared_ptr<hz::Buf> f = patternFrame(c.w, c.h);
  if (!f) {
    // There is nothing to measure without the frame, and frame() returns a reference that cannot
    // say so, hence the exit here.
    std::cerr << "hazeloom-bench: cannot allocate the " << c.w << " x " << c.h << " frame\n";
    std::exit(1);
  }
  return f;
}

// --- Running the sides ---------------------------------------------------------

// A side's prepared operation lives while the side runs; when another side
// takes over (the next row, or an interleaved repetition) it is dropped and
// prepared again on the side's next turn. A failed setup is not retried.
struct Slot {
  std::string entry;  // "<case>/<side>"
  // Points into the list of comparisons, which must not grow or move once slots exist.
  const Side* side = nullptr;
  Operation op;
  std::string setupError;
};

// The slot whose operation is alive, or null between and after the sides. notePeakMemory reads it
// to learn which entry to charge.
Slot* gActive = nullptr;

// The largest peak memory each entry noted, by entry name.
std::map<std::string, double>& peaks() {
  static std::map<std::string, double> p;
  return p;
}

// Dropping the operation frees whatever its closure holds, such as destination buffers, before the
// next side allocates its own.
void deactivate() {
  if (gActive) gActive->op = nullptr;
  gActive = nullptr;
}

// The library calls this again for each repetition and while it searches for an iteration count.
// As long as the same slot stays active the prepared operation is reused; a change of slot drops
// the old one first, so two sides' buffers are not held at once.
void runSide(benchmark::State& state, Slot* slot) {
  if (gActive != slot) {
    deactivate();
    gActive = slot;
    if (slot->setupError.empty()) {
      slot->op = slot->side->prepare(slot->setupError);
      // A side may return an empty operation without giving a reason. The text set here both
      // reports that and marks the slot, since a non-empty setupError is what stops another
      // attempt.
      if (!slot->op && slot->setupError.empty()) slot->setupError = "setup failed";
    }
  }
  if (!slot->op) {
    state.SkipWithError(slot->setupError.c_str());
    return;
  }
  std::string error;
  // The timer starts when this loop begins, so the preparation above is not measured.
  for (auto _ : state) {
    if (!slot->op(error)) {
      state.SkipWithError(error.empty() ? "failed" : error.c_str());
      break;
    }
  }
}

// --- Reporting -----------------------------------------------------------------

struct Measurement {
  std::vector<double> runsMs;
  // Negative means no median aggregate has arrived; medianMs then works from the single runs.
  double medianAggregateMs = -1;
  std::string error;

  bool failed() const { return !error.empty(); }
  bool measured() const { return medianAggregateMs >= 0 || !runsMs.empty(); }
  // Call only when measured() is true, as an empty list has no middle element. The library's own
  // median wins; otherwise an even count averages the middle pair: 9, 4, 6, 7 sorts to 4, 6, 7, 9
  // and gives 6.5.
  double medianMs() const {
    if (medianAggregateMs >= 0) return medianAggregateMs;
    std::vector<double> v = runsMs;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  }
};

double toMs(double t, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond: return t * 1e-6;
    case benchmark::kMicrosecond: return t * 1e-3;
    case benchmark::kMillisecond: return t;
    case benchmark::kSecond: return t * 1e3;
  }
  return t;
}

// Passes everything to the display reporter of the chosen format and keeps the
// wall times of each entry.
class Capture final : public benchmark::BenchmarkReporter {
 public:
  explicit Capture(std::unique_ptr<benchmark::BenchmarkReporter> inner)
      : inner_(std::move(inner)) {}

  bool ReportContext(const Context& context) override { return inner_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    inner_->ReportRuns(runs);
    for (const Run& run : runs) {
      // function_name is the plain name given at registration, without suffixes such as /real_time
      // that the full name carries. That makes it equal to entryName, by which printSummary looks
      // results up.
      Measurement& m = results[run.run_name.function_name];
      if (run.error_occurred) {
        // One failed repetition marks the whole entry as failed, even if others succeeded.
        m.error = run.error_message.empty() ? "failed" : run.error_message;
      } else if (run.run_type == Run::RT_Aggregate) {
        // When only aggregates are displayed, the reporter receives no single runs, so the median
        // has to be taken from here. Mean, deviation and the like are ignored.
        if (run.aggregate_name == "median")
          m.medianAggregateMs = toMs(run.GetAdjustedRealTime(), run.time_unit);
      } else {
        m.runsMs.push_back(toMs(run.GetAdjustedRealTime(), run.time_unit));
      }
    }
  }
  void Finalize() override { inner_->Finalize(); }

  std::map<std::string, Measurement> results;

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> inner_;
};

const char* metricName(Metric m) {
  switch (m) {
    case Metric::Speedup: return "speedup";
    case Metric::Ratio: return "ours/peer";
    case Metric::FrameCopies: return "frame_copies";
    case Metric::ExtraCopies: return "extra_copies";
    case Metric::PeakFrames: return "peak_frames";
    case Metric::Milliseconds: return "ours_ms";
  }
  return "?";
}

const char* opName(Op op) {
  switch (op) {
    case Op::AtLeast: return ">=";
    case Op::AtMost: return "<=";
    case Op::Above: return ">";
    case Op::Below: return "<";
  }
  return "?";
}

bool holds(Op op, double measured, double value) {
  switch (op) {
    case Op::AtLeast: return measured >= value;
    case Op::AtMost: return measured <= value;
    case Op::Above: return measured > value;
    case Op::Below: return measured < value;
  }
  return false;
}

std::string fmt(double v) {
  char s[64];
  std::snprintf(s, sizeof s, "%.3f", v);
  return s;
}

// The one key shared by the registered benchmarks, the captured results and the noted peaks.
// Building it differently in one place would make lookups silently miss.
std::string entryName(const Comparison& c, const Side& s) {
  return c.name + "/" + s.name;
}

// Prints the target verdicts and then one line per comparison; false when a
// measured case failed.
bool printSummary(const std::map<std::string, Measurement>& results, std::ostream& out) {
  auto find = [&](const std::string& name) -> const Measurement* {
    const auto it = results.find(name);
    return it == results.end() ? nullptr : &it->second;
  };
  // Relies on main having put the frame copy at the front of the list. A negative filter can leave
  // it out of the run; haveCopy is then false and the figures in copies are reported as not
  // measured.
  const Measurement* copy = find(entryName(comparisons().front(), comparisons().front().ours));
  const bool haveCopy = copy && !copy->failed() && copy->measured() && copy->medianMs() > 0;

  bool ok = true;
  std::vector<std::string> lines;
  for (const Comparison& c : comparisons()) {
    const Measurement* ours = find(entryName(c, c.ours));
    const Measurement* peer = c.peer ? find(entryName(c, *c.peer)) : nullptr;
    if (!ours && !peer) continue;  // filtered out of this run
    std::string line = "case=" + c.name;
    // If both sides failed, ours is the one reported.
    const Measurement* failed = ours && ours->failed()   ? ours
                                : peer && peer->failed() ? peer
                                                         : nullptr;
    if (failed) {
      ok = false;
      line +=
          " failed=" + (failed == ours ? c.ours.name : c.peer->name) + " error=" + failed->error;
      lines.push_back(line);
      // The targets of a failed case are still listed, so a verdict line does not just disappear
      // from the output.
      for (const Target& t : c.targets)
        out << "target " << c.name << ": " << metricName(t.metric) << opName(t.op) << t.value
            << " not measured (case failed)\n";
      continue;
    }
    if (!ours || !ours->measured()) continue;
    const double oursMs = ours->medianMs();
    const bool havePeer = peer && peer->measured();
    const double peerMs = havePeer ? peer->medianMs() : 0;
    line += " ours_ms=" + fmt(oursMs);
    if (havePeer) {
      line += " peer=" + c.peer->name + " peer_ms=" + fmt(peerMs);
      // Above 1 means ours is faster: a peer at 40 ms against ours at 10 ms prints 4.000.
      // Metric::Ratio below is the inverse, 0.250.
      line += " speedup=" + fmt(peerMs / oursMs);
    }
    if (haveCopy) line += " frame_copies=" + fmt(oursMs / copy->medianMs());
    const auto oursPeak = peaks().find(entryName(c, c.ours));
    // Without a peer this is the end iterator, so the tests below treat it like a peer that noted
    // no memory.
    const auto peerPeak = c.peer ? peaks().find(entryName(c, *c.peer)) : peaks().end();
    const bool havePeaks = oursPeak != peaks().end() && peerPeak != peaks().end();
    constexpr double kMiB = 1024.0 * 1024.0;
    if (oursPeak != peaks().end()) line += " ours_peak_mb=" + fmt(oursPeak->second / kMiB);
    if (peerPeak != peaks().end()) line += " peer_peak_mb=" + fmt(peerPeak->second / kMiB);
    lines.push_back(line);

    for (const Target& t : c.targets) {
      double v = 0;
      bool known = true;
      switch (t.metric) {
        case Metric::Speedup:
          known = havePeer;
          v = known ? peerMs / oursMs : 0;
          break;
        case Metric::Ratio:
          known = havePeer;
          v = known ? oursMs / peerMs : 0;
          break;
        case Metric::FrameCopies:
          known = haveCopy;
          v = known ? oursMs / copy->medianMs() : 0;
          break;
        case Metric::ExtraCopies:
          known = havePeer && haveCopy;
          // The time ours takes beyond the peer, in copies: 12 ms against 9 ms with a 2 ms copy
          // gives 1.5. It is negative when ours is faster.
          v = known ? (oursMs - peerMs) / copy->medianMs() : 0;
          break;
        case Metric::PeakFrames:
          known = havePeaks;
          // The difference between the two peaks in frames, not ours alone, so memory that both
          // sides need cancels out.
          v = known ? (oursPeak->second - peerPeak->second) / frameBytes() : 0;
          break;
        case Metric::Milliseconds: v = oursMs; break;
      }
      // A missed target is only printed; ok, and through it the exit status, changes for failed
      // cases alone.
      out << "target " << c.name << ": " << metricName(t.metric) << opName(t.op) << t.value;
      if (known)
        out << " measured " << fmt(v) << (holds(t.op, v, t.value) ? " met" : " missed") << "\n";
      else
        out << " not measured ("
            << (t.metric == Metric::FrameCopies   ? "no copy"
                : t.metric == Metric::ExtraCopies ? "no peer or copy"
                : t.metric == Metric::PeakFrames  ? "no peak memory noted"
                                                  : "no peer")
            << ")\n";
    }
  }
  // Held back until here so that the case lines form one block after all the verdicts.
  for (const std::string& l : lines) out << l << "\n";
  return ok;
}

// --- Options ---------------------------------------------------------------------

bool hasFlag(const std::vector<std::string>& args, const std::string& name) {
  // Matches the bare flag or the flag followed by =, so a longer flag that merely starts with the
  // same text does not count.
  for (const std::string& a : args)
    if (a == name || a.rfind(name + "=", 0) == 0) return true;
  return false;
}

std::string flagValue(const std::vector<std::string>& args, const std::string& name) {
  // The last occurrence wins. Empty stands for an absent flag, a bare one and one with nothing
  // after the =, so callers that must tell these apart ask hasFlag as well.
  std::string value;
  for (const std::string& a : args)
    if (a.rfind(name + "=", 0) == 0) value = a.substr(name.size() + 1);
  return value;
}

// An empty value counts as true because a bare flag such as --benchmark_list_tests switches its
// option on.
bool isTrue(const std::string& v) {
  return v.empty() || v == "true" || v == "yes" || v == "1";
}

std::unique_ptr<benchmark::BenchmarkReporter> displayReporter(
    const std::vector<std::string>& args) {
  // Passing the library our own display reporter bypasses its choice by flags, so the format,
  // colour and tabular flags have to be read again here.
  const std::string format = flagValue(args, "--benchmark_format");
  if (format == "json") return std::make_unique<benchmark::JSONReporter>();
  if (format == "csv") {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
  }
  int options = benchmark::ConsoleReporter::OO_None;
  const std::string color = flagValue(args, "--benchmark_color");
  // With no setting, or auto, colour is used only when stdout is a terminal, which keeps escape
  // codes out of redirected output.
  const bool colorWanted = color.empty() || color == "auto" ? isatty(STDOUT_FILENO) : isTrue(color);
  if (colorWanted) options |= benchmark::ConsoleReporter::OO_Color;
  if (hasFlag(args, "--benchmark_counters_tabular") &&
      isTrue(flagValue(args, "--benchmark_counters_tabular")))
    options |= benchmark::ConsoleReporter::OO_Tabular;
  return std::make_unique<benchmark::ConsoleReporter>(
      static_cast<benchmark::ConsoleReporter::OutputOptions>(options));
}

// Keeps freed memory in the process, so a render's buffers reuse pages that
// are already mapped: the difference to a normal run is the share of a render
// spent faulting in fresh pages.
bool keepMemory() {
#ifdef __GLIBC__
  // With no mmap allowed, large blocks come from the heap instead of mappings that are returned on
  // free, and the high trim threshold keeps the heap's free top from going back to the system.
  // mallopt returns 1 on success.
  return mallopt(M_MMAP_MAX, 0) == 1 && mallopt(M_TRIM_THRESHOLD, INT_MAX) == 1;
#else
  return false;
#endif
}

void printOwnUsage() {
  std::cout << "hazeloom-bench: the engine and its peers on one frame, as ratios.\n"
               "  --summary      end with one machine-readable line per comparison, after\n"
               "                 the target verdicts\n"
               "  --quick        smoke run: small frame, short timings (figures meaningless)\n"
               "  --frame=WxH    frame size (default 3840x2160; 320x180 with --quick)\n"
               "  --keep-memory  diagnostic: keep freed memory mapped, so renders reuse pages\n"
               "                 (not how the host runs; shows the cost of fresh pages)\n"
               "  --growth       also report how each blur's time grows with its size and\n"
               "                 with the frame (growth= lines; a minute or two on 4K)\n"
               "Check lines (accuracy), targets and the summary follow the table; with\n"
               "--benchmark_format=json or csv they go to stderr.\n"
               "A --benchmark_filter always keeps the frame_copy unit (unless it is negative).\n"
               "Defaults passed to the library unless given: --benchmark_repetitions=5 (2 with\n"
               "--quick), --benchmark_display_aggregates_only=true,\n"
               "--benchmark_enable_random_interleaving=true, and with --quick\n"
               "--benchmark_min_time=0.01. The library's own flags follow.\n\n";
}

}  // namespace

// Built by the first call at the size then in the configuration; later changes to the size have no
// effect on it. Operations keep references to it, which stay valid because it lives until the
// program ends.
const hz::Buf& frame() {
  static std::shared_ptr<hz::Buf> f = makeFrame();
  return *f;
}

std::shared_ptr<hz::Buf> patternFrame(int w, int h) {
  std::shared_ptr<hz::Buf> f = newBuf(w, h);
  if (!f) return f;
  auto row = [&](int y) {
    hz::float4* line = f->data + static_cast<size_t>(y) * f->stride;
    for (int x = 0; x < f->w; ++x) line[x] = patternPixel(x, y, f->w, f->h);
    // The padding beyond the width is cleared too, because frameCopy copies whole strides and
    // would otherwise read uninitialised memory.
    for (int x = f->w; x < f->stride; ++x) line[x] = hz::float4{0, 0, 0, 0};
  };
  parallelFor(f->h, row);
  return f;
}

bool growthMode() {
  return config().growth;
}

hz::Rect frameRect() {
  return hz::Rect{0, 0, config().w, config().h};
}

// The bytes of the visible pixels, without stride padding. The cast comes first so the product is
// formed in double and cannot overflow an int.
double frameBytes() {
  return static_cast<double>(config().w) * config().h * sizeof(hz::float4);
}

hztest::TestPool& pool() {
#ifdef HZ_BENCH_HOST
  // All cores means the cores this process may run on (taskset, a cpuset).
  static hztest::TestPool p(hzhost::defaultThreads());
#else
  static hztest::TestPool p;
#endif
  return p;
}

bool quickMode() {
  return config().quick;
}

// The unit every figure is divided by: one copy of the frame's bytes, split
// into about four chunks per thread, as the backend splits a launch.
hztest::TestPool& onePool() {
  static hztest::TestPool p(1);
  return p;
}

// Keeps a reference to the pool, so `on` must outlive the side and its operations. Each call uses
// a new backend and releases the output whether or not the render succeeded, so no result buffer
// passes from one iteration to the next.
Side renderSide(const hz::Settings& settings, const hz::Geometry& geometry, hz::Parallel& on) {
  return Side{"hazeloom", [settings, geometry, &on](std::string&) -> Operation {
                const hz::Buf& src = frame();
                return [settings, geometry, &src, &on](std::string& error) {
                  hz::CpuBackend backend(on, nullptr, nullptr);
                  const hz::Rect r = frameRect();
                  hz::Buf out;
                  const bool ok = hz::render(backend, settings, geometry, hz::Source{&src, r, {}},
                                             r, r, nullptr, r, out, &error);
                  backend.release(out);
                  return ok;
                };
              }};
}

// Renders the frame once and returns a copy from newBuf, since the output belongs to a backend
// that ends with this function. Null means failure, with the reason in `error`.
std::shared_ptr<hz::Buf> renderedFrame(const hz::Settings& settings, std::string& error) {
  hz::CpuBackend backend(pool(), nullptr, nullptr);
  const hz::Rect r = frameRect();
  hz::Buf out;
  if (!hz::render(backend, settings, hz::Geometry{}, hz::Source{&frame(), r, {}}, r, r, nullptr, r,
                  out, &error))
    return nullptr;
  std::shared_ptr<hz::Buf> copy = newBuf(out.w, out.h);
  if (copy) {
    std::memcpy(copy->data, out.data, static_cast<size_t>(out.h) * out.stride * sizeof(hz::float4));
  } else {
    error = "out of memory";
  }
  backend.release(out);
  return copy;
}

Side frameCopy() {
  return Side{"memcpy", [](std::string& error) -> Operation {
                const hz::Buf& src = frame();
                std::shared_ptr<hz::Buf> dst = newBuf(src.w, src.h);
                if (!dst) {
                  error = "out of memory";
                  return {};
                }
                const size_t bytes = static_cast<size_t>(src.h) * src.stride * sizeof(hz::float4);
                std::memset(dst->data, 0, bytes);  // first-touch the pages outside the timing
                // At least one thread is assumed, so the division by chunks below cannot be by
                // zero.
                const int chunks = 4 * std::max(pool().threads(), 1);
                return [dst, &src, bytes, chunks](std::string& err) {
                  const size_t step = (bytes / chunks + 63) / 64 * 64;
                  auto* to = reinterpret_cast<char*>(dst->data);
                  const auto* from = reinterpret_cast<const char*>(src.data);
                  auto chunk = [&](int i) {
                    // Both ends are clamped because rounding the step up to 64 bytes can put late
                    // chunks past the end. With 320 bytes in 8 chunks the step is 64, so chunks 5
                    // to 7 begin and end at 320 and copy nothing.
                    const size_t begin = std::min(bytes, step * i);
                    const size_t end = std::min(bytes, begin + step);
                    std::memcpy(to + begin, from + begin, end - begin);
                  };
                  if (parallelFor(chunks, chunk)) return true;
                  err = "pool failed";
                  return false;
                };
              }};
}

// Returns null when the allocation fails, so callers must test it. The deleter gives the pixels
// back to the shared backend before deleting the heap copy of the Buf that describes them.
std::shared_ptr<hz::Buf> newBuf(int w, int h) {
  hz::Buf b;
  if (!backend().alloc(b, w, h)) return nullptr;
  return std::shared_ptr<hz::Buf>(new hz::Buf(b), [](hz::Buf* p) {
    backend().release(*p);
    delete p;
  });
}

// Charges the figure to the side now running and keeps the largest one. Calls made while no side
// is active, as during the checks, are ignored.
void notePeakMemory(double bytes) {
  if (!gActive) return;
  double& most = peaks().try_emplace(gActive->entry, 0.0).first->second;
  most = std::max(most, bytes);
}

// Returns true only so that a namespace-scope constant can be initialised with it, which registers
// the row before main starts.
bool add(Comparison comparison) {
  comparisons().push_back(std::move(comparison));
  return true;
}

bool addCheck(std::string name, std::function<bool(std::ostream& out)> check) {
  checks().push_back(Check{std::move(name), std::move(check)});
  return true;
}

}  // namespace hzbench

int main(int argc, char** argv) {
  using namespace hzbench;
  std::vector<std::string> args;  // what the library gets, argv[0] first
  bool summary = false;
  bool frameGiven = false;
  bool keep = false;
  // Filled in before the first call to frame(), which reads the size once.
  Config& cfg = config();
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (i > 0 && a == "--summary") {
      summary = true;
    } else if (i > 0 && a == "--quick") {
      cfg.quick = true;
    } else if (i > 0 && a == "--growth") {
      cfg.growth = true;
    } else if (i > 0 && a == "--keep-memory") {
      keep = true;
      if (!keepMemory()) {
        std::cerr << "hazeloom-bench: --keep-memory needs the GNU C library\n";
        return 2;
      }
    } else if (i > 0 && a.rfind("--frame=", 0) == 0) {
      int w = 0, h = 0;
      char tail = 0;
      // A result of exactly 2 means that nothing follows the height: 640x480 gives 2, 640x480p
      // also fills `tail` and gives 3, and 640 alone gives 1.
      if (std::sscanf(a.c_str() + 8, "%dx%d%c", &w, &h, &tail) != 2 || w < 1 || h < 1 ||
          w > 32768 || h > 32768) {
        std::cerr << "hazeloom-bench: --frame wants WxH with sides 1 to 32768, got " << a << "\n";
        return 2;
      }
      cfg.w = w;
      cfg.h = h;
      frameGiven = true;
    } else {
      // The flag is passed on as well, so the library prints its own help after this text.
      if (i > 0 && (a == "--help" || a == "-h")) printOwnUsage();
      args.push_back(a);
    }
  }
  if (cfg.quick && !frameGiven) {
    cfg.w = 320;
    cfg.h = 180;
  }
  // Every figure is divided by the copy unit, so a filter always keeps it.
  for (std::string& a : args) {
    // For example, lens20 becomes ^frame_copy/|(lens20). The brackets keep alternatives in the
    // user's pattern together. An empty filter and one starting with a minus, which excludes
    // matches, are left as given.
    const std::string key = "--benchmark_filter=";
    if (a.rfind(key, 0) == 0 && a.size() > key.size() && a[key.size()] != '-')
      a.insert(key.size(), "^frame_copy/|(").append(")");
  }
  if (!hasFlag(args, "--benchmark_repetitions"))
    args.push_back(cfg.quick ? "--benchmark_repetitions=2" : "--benchmark_repetitions=5");
  if (!hasFlag(args, "--benchmark_display_aggregates_only") &&
      !hasFlag(args, "--benchmark_report_aggregates_only"))
    args.push_back("--benchmark_display_aggregates_only=true");
  // Repetitions of all rows in random order: load on a shared machine then
  // weighs on ours, the peer and the copy alike instead of on whichever ran
  // while it lasted.
  if (!hasFlag(args, "--benchmark_enable_random_interleaving"))
    args.push_back("--benchmark_enable_random_interleaving=true");
  if (cfg.quick && !hasFlag(args, "--benchmark_min_time"))
    args.push_back("--benchmark_min_time=0.01");
  const bool listOnly =
      hasFlag(args, "--benchmark_list_tests") && isTrue(flagValue(args, "--benchmark_list_tests"));

  // These point into the strings of args, which must not change from here on. The closing null
  // matches the form of a normal argv.
  std::vector<char*> cargs;
  cargs.reserve(args.size() + 1);
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int cargc = static_cast<int>(args.size());
  benchmark::Initialize(&cargc, cargs.data());
  // Initialize removes the flags it knows, so anything left besides the program name is a mistake,
  // including a misspelt flag of ours.
  if (benchmark::ReportUnrecognizedArguments(cargc, cargs.data())) return 2;

  // The unit goes first so every later row can be divided by it.
  comparisons().insert(comparisons().begin(), Comparison{"frame_copy", frameCopy(), {}, {}});
  // Slots are held by pointer because the registered lambdas keep their addresses, which must
  // survive the growth of this vector.
  std::vector<std::unique_ptr<Slot>> slots;
  for (const Comparison& c : comparisons()) {
    std::vector<const Side*> sides{&c.ours};
    if (c.peer) sides.push_back(&*c.peer);
    for (const Side* s : sides) {
      slots.push_back(std::make_unique<Slot>());
      Slot* slot = slots.back().get();
      slot->side = s;
      slot->entry = entryName(c, *s);
      benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
          entryName(c, *s).c_str(), [slot](benchmark::State& st) { runSide(st, slot); });
      // Wall time, because the work is spread over pool threads that the calling thread's CPU time
      // would not include.
      b->Unit(benchmark::kMillisecond)->UseRealTime();
      // Zero leaves the iteration count to the library; a row too slow for that, such as the
      // brute-force lens one, sets its own.
      if (c.iterations > 0) b->Iterations(c.iterations);
    }
  }

  std::cerr << "frame " << cfg.w << " x " << cfg.h << " float RGBA, " << pool().threads()
            << " threads" << (cfg.quick ? ", quick" : "") << (keep ? ", memory kept" : "") << "\n";
  // GEGL's configuration (its tile cache above all) holds for every row,
  // whichever runs first.
  geglStart();
  Capture capture(displayReporter(args));
  benchmark::RunSpecifiedBenchmarks(&capture);
  // Frees the last side's buffers, and clears the active slot so that memory noted during the
  // checks is not charged to that side.
  deactivate();
  benchmark::Shutdown();
  if (listOnly) return 0;

  // Machine formats keep stdout to themselves; our lines then go to stderr.
  const std::string format = flagValue(args, "--benchmark_format");
  std::ostream& out = format.empty() || format == "console" ? std::cout : std::cerr;
  bool ok = true;
  // Every check runs even after one has failed, so a single run shows all the failures.
  for (const Check& check : checks()) {
    if (!check.run(out)) {
      out << "check " << check.name << " failed\n";
      ok = false;
    }
  }
  if (summary) {
    if (cfg.quick) out << "note: quick run, the figures below prove only that the rows run\n";
    if (!printSummary(capture.results, out)) ok = false;
  } else {
    // Without the summary nothing has looked at the results yet, so failed rows are picked up here
    // to set the exit status.
    for (const auto& [name, m] : capture.results)
      if (m.failed()) ok = false;
  }
  out.flush();
  return ok ? 0 : 1;
}
