#include "Render.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "FrameRange.h"
#include "Interrupt.h"
#include "LayerFiles.h"

namespace hzcli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAlphaOverBlack =
    "the output has no alpha channel: where the render's alpha is below 1 the colour is written "
    "over black";

// PF_Err_OUT_OF_MEMORY: the plug-in's answer to any engine failure.
constexpr int kPluginOutOfMemory = 4;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The ratio nearest `r` with a denominator up to 10000 (continued fractions).
hzhost::Ratio ratioOf(double r) {
  long long h0 = 0, h1 = 1, k0 = 1, k1 = 0;
  double x = r;
  for (int i = 0; i < 32; ++i) {
    const long long a = static_cast<long long>(std::floor(x));
    const long long h2 = a * h1 + h0, k2 = a * k1 + k0;
    if (k2 > 10000) break;
    h0 = h1, h1 = h2, k0 = k1, k1 = k2;
    const double frac = x - static_cast<double>(a);
    if (frac < 1e-12 || std::fabs(static_cast<double>(h1) / static_cast<double>(k1) - r) < 1e-12)
      break;
    x = 1.0 / frac;
  }
  if (k1 == 0) return {1, 1};
  return {static_cast<int32_t>(h1), static_cast<uint32_t>(k1)};
}

bool samePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The frames the command line asks for: by default those found on disk, or
// every frame of a movie of `movieFrames` (-1: not a movie).
bool chooseFrames(const RenderArgs& args, const SequencePath& input, int movieFrames,
                  std::vector<int>& frames, Failure& failure) {
  std::string error;
  if (args.frames) {
    if (!parseFrameRange(*args.frames, frames, error)) {
      return fail(failure, kExitUsage, "--frames \"" + *args.frames + "\": " + error);
    }
    return true;
  }
  if (args.start && args.end) {
    if (!frameSpan(*args.start, *args.end, args.step.value_or(1), frames, error)) {
      return fail(failure, kExitUsage, error);
    }
    return true;
  }
  if (!input.isSequence() && movieFrames < 0) {
    if (args.start || args.end) {
      return fail(failure, kExitUsage, "--start and --end both needed for a single INPUT image");
    }
    frames = {args.start.value_or(0)};
    if (args.step) return fail(failure, kExitUsage, "--step needs --start and --end");
    return true;
  }
  std::vector<int> found = existingFrames(input);
  for (int f = 0; f < movieFrames; ++f) found.push_back(f);
  if (found.empty()) return fail(failure, kExitIO, "no frames of " + input.pattern + " found");
  const int first = args.start.value_or(found.front());
  const int last = args.end.value_or(found.back());
  const int step = args.step.value_or(1);
  frames.clear();
  for (int f : found) {
    if (f >= first && f <= last && (f - first) % step == 0) frames.push_back(f);
  }
  if (frames.empty()) {
    return fail(failure, kExitIO,
                "no frames of " + input.pattern + " found in " + std::to_string(first) + "-" +
                    std::to_string(last));
  }
  return true;
}

double machineMemory() {
  return static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
}

// Several frames at once need several frames' memory: a --jobs whose
// estimate exceeds the machine's memory is refused, with the figures.
bool jobsFit(const PipelineSize& size, int64_t pixels, int depth, Failure& failure) {
  const double machine = size.memoryBytes;
  const int jobs = size.jobs;
  if (jobs <= 1 || machine <= 0 || estimatedBytes(pixels, depth, size) <= machine) return true;
  PipelineSize fewer = size;
  fewer.jobs = jobs - 1;
  while (fewer.jobs > 1 && estimatedBytes(pixels, depth, fewer) > machine) --fewer.jobs;
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  char text[256];
  std::snprintf(text, sizeof text,
                "--jobs %d: the frames in flight would take about %.1f GiB, more than this "
                "machine's %.1f GiB of memory; use --jobs %d or fewer",
                jobs, estimatedBytes(pixels, depth, size) / kGiB, machine / kGiB, fewer.jobs);
  return fail(failure, kExitUsage, text);
}

// Splits "NAME=VALUE" at the first '='.
std::pair<std::string, std::string> splitAssignment(const std::string& s) {
  const size_t eq = s.find('=');
  return {s.substr(0, eq), s.substr(eq + 1)};
}

}  // namespace

bool planRender(hzhost::Host& host, const ControlSet& controls, const RenderArgs& args,
                RenderPlan& plan, Failure& failure) {
  plan = RenderPlan{};
  std::string error;
  if (!parseSequencePath(args.input, plan.input, error) ||
      !parseSequencePath(args.output, plan.output, error)) {
    return fail(failure, kExitUsage, error);
  }
  plan.threads = args.threads > 0 ? args.threads : hzhost::defaultThreads();
  if (isMoviePath(args.input)) {
    plan.inputMovie = MovieReader::open(args.input, plan.threads, failure);
    if (!plan.inputMovie) return false;
  }
  plan.movieOutput = isMoviePath(args.output);
  const int movieFrames = plan.inputMovie ? plan.inputMovie->info().count : -1;
  if (!chooseFrames(args, plan.input, movieFrames, plan.frames, failure)) return false;
  if (plan.frames.size() > 1 && !plan.output.isSequence() && !plan.movieOutput) {
    return fail(failure, kExitUsage,
                "OUTPUT \"" + args.output + "\" names one file but " +
                    std::to_string(plan.frames.size()) +
                    " frames are to be rendered: put #, @ or %04d in it");
  }
  for (int f : plan.frames) {
    if (samePath(plan.input.at(f), plan.output.at(f))) {
      return fail(failure, kExitUsage, "OUTPUT " + plan.output.at(f) + " would replace its INPUT");
    }
  }

  // The blur type first: names resolve among its controls.
  const Control* blur = controls.blurControl();
  plan.blurValue = static_cast<int>(blur->info->defaultValue);
  std::vector<std::pair<std::string, std::string>> sets;
  bool blurSet = false;
  for (const std::string& s : args.sets) {
    auto [name, value] = splitAssignment(s);
    const Control* c = nullptr;
    Failure ignored;
    if (resolveControl(controls, name, plan.blurValue, false, c, ignored) && c == blur) {
      ControlValue keyed;
      if (value.find('@') != std::string::npos &&
          !parseControlValue(*blur, value, keyed, failure)) {
        return false;  // it cannot vary in time
      }
      if (!parseBlurType(controls, value, plan.blurValue, failure)) return false;
      blurSet = true;
    } else {
      sets.emplace_back(name, value);
    }
  }
  if (args.blur) {
    int v = 0;
    if (!parseBlurType(controls, *args.blur, v, failure)) return false;
    if (blurSet && v != plan.blurValue) {
      return fail(failure, kExitUsage, "--blur and --set \"" + blur->shown + "=...\" disagree");
    }
    plan.blurValue = v;
  }
  ControlValue bv;
  bv.index = blur->info->index;
  bv.value = plan.blurValue;
  bv.text = controls.blurName(plan.blurValue);
  plan.values.emplace_back(blur->shown, bv);
  // A control another blur type shows is accepted (scripts set several types'
  // controls at once) but said to have no effect.
  auto warnIfOtherType = [&](const Control& c, const char* option) {
    const bool shown = plan.blurValue >= 1 &&
                       plan.blurValue <= static_cast<int>(c.shownFor.size()) &&
                       c.shownFor[plan.blurValue - 1];
    if (controls.visibilityKnown && !shown)
      plan.warnings.push_back(std::string(option) + " \"" + c.shown + "\" has no effect: " +
                              controls.blurName(plan.blurValue) + " does not show it");
  };
  for (const auto& [name, value] : sets) {
    const Control* c = nullptr;
    if (!resolveControl(controls, name, plan.blurValue, false, c, failure)) return false;
    warnIfOtherType(*c, "--set");
    ControlValue v;
    if (!parseControlValue(*c, value, v, failure)) return false;
    plan.values.emplace_back(c->shown, v);
  }
  for (const auto& [name, value] : plan.values) {
    if (!applyControlValue(host, value, failure)) return false;
  }

  for (const std::string& s : args.layers) {
    auto [name, path] = splitAssignment(s);
    const Control* c = nullptr;
    if (!resolveControl(controls, name, plan.blurValue, true, c, failure)) return false;
    warnIfOtherType(*c, "--layer");
    LayerBinding b;
    b.index = c->info->index;
    b.name = c->shown;
    if (!parseSequencePath(path, b.path, error)) return fail(failure, kExitUsage, error);
    if (isMoviePath(path)) {
      b.movie = MovieReader::open(path, plan.threads, failure);
      if (!b.movie) return false;
    }
    for (const LayerBinding& other : plan.layers) {
      if (other.index == b.index) {
        return fail(failure, kExitUsage, "--layer \"" + b.name + "\" given twice");
      }
    }
    plan.layers.push_back(b);
  }

  // Depth and pixel aspect from the first frame's file.
  ReadInfo info;
  if (plan.inputMovie)
    info = plan.inputMovie->header();
  else if (!probeImage(plan.input.at(plan.frames.front()), info, failure, args.maxPixels))
    return false;
  // A 16-bit file renders in a 32-bit world by default: the host's 16-bit
  // world (0..32768) cannot hold every 16-bit value.
  plan.depth = args.depth != 0 ? args.depth : info.fileDepth == 16 ? 32 : info.fileDepth;
  plan.pixelAspect = args.pixelAspect.value_or(info.pixelAspect);
  if (plan.movieOutput) {
    const MovieSettings settings{args.codec, args.pixFmt, args.crf, args.quality};
    const bool alpha = info.channels == 2 || info.channels == 4;
    if (!planMovieOutput(plan.output.pattern, settings, alpha, plan.depth > 8, plan.movie, failure))
      return false;
    plan.format.format = plan.movie.container;
    plan.format.type = plan.movie.sixteenBits ? FileType::UInt16 : FileType::UInt8;
    plan.format.alpha = plan.movie.alpha;
  } else if (!outputFormatFor(plan.output.pattern, plan.depth, args.type, plan.format, failure,
                              info.fileType)) {
    return false;
  }
  plan.jobs = args.jobs;
  plan.inputFormat = info.format;
  plan.framePixels = static_cast<int64_t>(info.width) * info.height;
  if (!jobsFit(pipelineSize(plan), plan.framePixels, plan.depth, failure)) return false;
  for (const LayerBinding& b : plan.layers) {
    if (!b.path.isSequence() && !b.movie) {
      ReadInfo ignored;
      if (!probeImage(b.path.pattern, ignored, failure, args.maxPixels)) return false;
    }
  }

  plan.downsample = args.downsample;
  plan.maxPixels = args.maxPixels;
  plan.draft = args.draft;
  plan.noClobber = args.noClobber;
  plan.skipBadFrames = args.skipBadFrames;
  plan.verbosity = args.verbosity;
  plan.progress =
      args.progress.value_or(args.verbosity == 0 ? ProgressStyle::None : defaultProgressStyle());
  if (args.skipExisting) {
    std::vector<int> todo;
    for (int f : plan.frames) (fileExists(plan.output.at(f)) ? plan.existing : todo).push_back(f);
    plan.frames = todo;
  } else if (args.noClobber) {
    for (int f : plan.frames) {
      if (fileExists(plan.output.at(f))) {
        return fail(failure, kExitIO,
                    "cannot write " + plan.output.at(f) + ": file exists (--no-clobber)");
      }
    }
  }
  if (plan.movieOutput) {
    std::optional<Rational> rate;
    if (args.frameRate) rate = Rational{args.frameRate->first, args.frameRate->second};
    // MXF holds one frame every 1/rate, in that time base, and no other timing.
    if (!rate && plan.inputMovie && plan.movie.container == "mxf")
      rate = plan.inputMovie->info().rate;
    plan.timing =
        movieTiming(plan.inputMovie ? &plan.inputMovie->info() : nullptr, plan.frames, rate);
  }
  return true;
}

std::string describePlan(const RenderPlan& plan) {
  std::string out;
  if (!plan.pluginPath.empty()) out += "plug-in: " + plan.pluginPath + "\n";
  for (const std::string& w : plan.warnings) out += "warning: " + w + "\n";
  for (const auto& [name, v] : plan.values) {
    out += "set: " + name + " = " + v.text + "\n";
  }
  for (const LayerBinding& b : plan.layers)
    out += "layer: " + b.name + " <- " + b.path.pattern + "\n";
  char line[256];
  if (plan.inputMovie) {
    const MovieInfo& m = plan.inputMovie->info();
    std::snprintf(line, sizeof line, "input: %s movie, %d frames at %d/%d fps, %s %s\n",
                  plan.input.pattern.c_str(), m.count, m.rate.num, m.rate.den, m.codec.c_str(),
                  m.pixFmt.c_str());
    out += line;
  }
  if (plan.movieOutput) {
    const MovieOutput& o = plan.movie;
    std::string codec = o.codec + " " + o.pixFmt;
    if (!o.profile.empty()) codec += " profile " + o.profile;
    if (o.crf) codec += " crf " + std::to_string(*o.crf);
    if (o.quality) codec += " quality " + std::to_string(*o.quality);
    out += "output: " + o.container + " movie, " + codec + ", " +
           std::to_string(plan.timing.rate.num) + "/" + std::to_string(plan.timing.rate.den) +
           " fps" + (plan.timing.audio ? ", audio copied" : "") + "\n";
  }
  std::snprintf(line, sizeof line,
                "pixels: %d-bit world, %s %s file, downsample 1/%d, pixel aspect %g, %s quality\n",
                plan.depth, fileTypeName(plan.format.type), plan.format.format.c_str(),
                plan.downsample, plan.pixelAspect, plan.draft ? "draft" : "high");
  out += line;
  out += "threads: " + std::to_string(plan.threads) + ", " + std::to_string(plan.jobs) + " frame" +
         (plan.jobs == 1 ? "" : "s") + " at once\n";
  for (int f : plan.frames) {
    out +=
        "frame " + std::to_string(f) + ": " + plan.input.at(f) + " -> " + plan.output.at(f) + "\n";
  }
  for (int f : plan.existing) {
    out += "frame " + std::to_string(f) + ": skipped, " + plan.output.at(f) + " exists\n";
  }
  return out;
}

namespace {

struct Job {
  int frame = 0;
  size_t position = 0;  // in the plan's frames
  std::string output;
  bool decoded = false;
  bool failed = false;
  Failure failure;
  hzhost::Rect canvas;  // the output frame at the downsample
  Image image;          // the rendered frame, straight, covering canvas
  ReadInfo source;      // the input file's header
};

}  // namespace

Image placeOnCanvas(hzhost::Image&& rendered, const hzhost::Rect& rect, const hzhost::Rect& canvas,
                    int depth) {
  if (rect == canvas && rendered.width == canvas.width() && rendered.height == canvas.height()) {
    return std::move(rendered);
  }
  Image out = Image::make(canvas.width(), canvas.height(), depth);
  const size_t px = 4 * static_cast<size_t>(out.bytesPerChannel());
  const int x0 = std::max(rect.left, canvas.left), x1 = std::min(rect.right, canvas.right);
  const int y0 = std::max(rect.top, canvas.top), y1 = std::min(rect.bottom, canvas.bottom);
  if (rendered.empty() || rendered.depth != depth || x1 <= x0) return out;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* src =
        rendered.bytes.data() +
        (static_cast<size_t>(y - rect.top) * rendered.width + (x0 - rect.left)) * px;
    uint8_t* dst = out.bytes.data() +
                   (static_cast<size_t>(y - canvas.top) * out.width + (x0 - canvas.left)) * px;
    std::copy(src, src + static_cast<size_t>(x1 - x0) * px, dst);
  }
  return out;
}

hzhost::RenderOptions frameOptions(const RenderPlan& plan, int frame, const hzhost::Rect& canvas) {
  hzhost::RenderOptions o;
  o.time = frame;
  o.timeStep = 1;
  o.localTimeStep = 1;
  o.depth = plan.depth;
  o.downsample(plan.downsample);
  o.pixelAspect = ratioOf(plan.pixelAspect);
  o.draft = plan.draft;
  o.request = canvas;
  o.cancel = &cancelFlag();
  return o;
}

std::string renderFailure(const hzhost::RenderResult& r) {
  if (!r.hostError.empty()) return "the host could not render: " + r.hostError;
  std::string message = "the plug-in returned error " + std::to_string(r.err) + " (" +
                        hzhost::describeError(r.err) + ") from " +
                        (r.failedCommand == 23 ? "smart pre-render" : "smart render");
  if (r.err == kPluginOutOfMemory)
    message += "; try smaller settings, --downsample N or fewer --jobs";
  return message;
}

PipelineSize pipelineSize(const RenderPlan& plan) {
  // A movie is coded on every core by its own library, one frame after another.
  return {plan.jobs,
          plan.threads,
          plan.inputMovie != nullptr || threadedCodec(plan.inputFormat),
          plan.movieOutput || threadedCodec(plan.format.format),
          static_cast<double>(plan.framePixels) * 4 * (plan.depth / 8.0),
          machineMemory(),
          plan.movieOutput};
}

PipelineShape pipelineShape(const PipelineSize& size) {
  const int jobs = size.jobs;
  const int cpus = std::max(1, size.threads);
  // A codec that codes a file on one thread needs as many files at once as
  // keep pace with the renders: writing a 1080p 16-bit PNG takes ten renders'
  // time, reading one three. Up to three quarters of the CPUs write and a fifth
  // read (a 100-frame 1080p PNG sequence on 15 CPUs: 25 s with 3 writers, 9 s
  // with 11), each holding a frame; with few CPUs, no more than half of them.
  // A codec that threads within a file keeps every core busy with one reader
  // and three writers whatever the jobs (the other writers fill the waits at
  // the start and end of each file): a 4K EXR sequence went 20% faster than
  // with two, and more would only hold frames.
  // Coders beyond a few are dropped again while the frames they hold would
  // take more than half the memory (8K frames, a small machine).
  constexpr int kMostCoders = 16;
  constexpr int kThreadedDecoders = 1, kThreadedEncoders = 3;
  constexpr double kMostMemoryShare = 0.5;
  const int half = std::max(1, cpus / 2);
  const int fewDecoders = size.threadedDecode ? kThreadedDecoders : std::min(jobs + 1, half);
  const int fewEncoders =
      size.threadedEncode ? std::min(kThreadedEncoders, half) : std::min(jobs + 2, half);
  PipelineShape shape;
  shape.decoders = size.threadedDecode
                       ? fewDecoders
                       : std::clamp(std::max(fewDecoders, cpus / 5), 1, kMostCoders);
  shape.encoders = size.orderedEncode ? 1
                   : size.threadedEncode
                       ? fewEncoders
                       : std::clamp(std::max(fewEncoders, cpus * 3 / 4), 1, kMostCoders);
  // Inputs decoding or waiting and being rendered; outputs being rendered,
  // waiting and being written; the spare buffers kept for reuse.
  auto frames = [&] {
    return (shape.decoders + jobs) + (jobs + shape.encoders) + (shape.decoders + jobs);
  };
  while (size.memoryBytes > 0 &&
         size.worldFrameBytes * frames() > size.memoryBytes * kMostMemoryShare &&
         (shape.encoders > fewEncoders || shape.decoders > fewDecoders)) {
    (shape.encoders > fewEncoders ? shape.encoders : shape.decoders) -= 1;
  }
  shape.frames = frames();
  return shape;
}

double estimatedBytes(int64_t pixels, int depth, const PipelineSize& size) {
  // The plug-in works on float RGBA buffers: about four a frame it renders.
  constexpr int kEngineBuffers = 4;
  constexpr double kFloatPixel = 16;
  const double world = static_cast<double>(pixels) * 4 * (depth / 8.0);
  return world * pipelineShape(size).frames +
         static_cast<double>(pixels) * kFloatPixel * kEngineBuffers * size.jobs;
}

namespace {

// Runs one stage of a frame. An exception (memory exhausted, most likely)
// fails the frame with `code` instead of ending the process.
template <class Stage>
bool guarded(Failure& failure, int code, const std::string& what, Stage&& stage) {
  try {
    return stage();
  } catch (const std::bad_alloc&) {
    return fail(failure, code, what + ": out of memory");
  } catch (const std::exception& e) {
    return fail(failure, code, what + ": " + e.what());
  }
}

class Pipeline {
 public:
  Pipeline(hzhost::Host& host, const RenderPlan& plan, Progress& progress)
      : host_(host), plan_(plan), progress_(progress) {
    jobs_ = plan.jobs;
    const PipelineShape shape = pipelineShape(pipelineSize(plan));
    decoders_ = shape.decoders;
    encoders_ = shape.encoders;
    const size_t keep = static_cast<size_t>(jobs_) + 2;
    files_.push_back(std::make_unique<LayerFiles>(plan.input, plan.depth, keep, plan.maxPixels,
                                                  plan.inputMovie));
    indices_.push_back(0);
    for (const LayerBinding& b : plan.layers) {
      files_.push_back(
          std::make_unique<LayerFiles>(b.path, plan.depth, keep, plan.maxPixels, b.movie));
      indices_.push_back(b.index);
    }
    for (int f : plan.frames) {
      auto job = std::make_unique<Job>();
      job->frame = f;
      job->output = plan.output.at(f);
      job->position = work_.size();
      work_.push_back(std::move(job));
    }
    failedAt_.assign(work_.size(), false);
  }

  int run(RenderReport& report) {
    const auto t0 = Clock::now();
    for (size_t s = 0; s < files_.size(); ++s) {
      LayerFiles* files = files_[s].get();
      host_.bindLayer(indices_[s], hzhost::LayerSource::callback(
                                       [files](int64_t time) { return files->fetch(time); }));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < std::min<int>(decoders_, static_cast<int>(work_.size())); ++i) {
      threads.emplace_back([this] { decodeLoop(); });
    }
    for (int i = 0; i < jobs_; ++i) threads.emplace_back([this] { renderLoop(); });
    if (plan_.movieOutput)
      threads.emplace_back([this] { movieEncodeLoop(); });
    else
      for (int i = 0; i < encoders_; ++i) threads.emplace_back([this] { encodeLoop(); });
    for (std::thread& t : threads) t.join();
    finishMovie();
    // The callbacks point into this pipeline: unbind before it goes.
    for (int index : indices_) host_.bindLayer(index, hzhost::LayerSource());
    progress_.finish();

    report.wallMs = msSince(t0);
    report.rendered = written_;
    report.renderMs = renderMs_;
    report.decodeMs = decodeMs_;
    report.encodeMs = encodeMs_;
    report.badFrames = bad_;
    report.firstError = firstError_;
    if (written_ > 0 && copies_ == static_cast<int>(work_.size()))
      progress_.message("the settings change nothing: the output is a copy of the input");
    if (const int code = interruptExitCode()) {
      progress_.message("interrupted; " + std::to_string(written_) + " of " +
                        std::to_string(work_.size()) + " frames written");
      return code;
    }
    if (!bad_.empty()) {
      if (plan_.skipBadFrames && plan_.reportErrors) {
        std::string list;
        for (int f : bad_) list += (list.empty() ? "" : ", ") + std::to_string(f);
        progress_.message(std::to_string(bad_.size()) + " bad frame" +
                          (bad_.size() == 1 ? "" : "s") + " skipped: " + list);
      }
      return firstCode_;
    }
    return firstCode_;
  }

 private:
  bool cancelled() const { return cancelFlag().load(); }

  // Waits for `ready` under the lock, waking now and then to notice a signal.
  template <class Pred>
  void waitFor(std::unique_lock<std::mutex>& lock, Pred ready) {
    while (!ready() && !cancelled()) wake_.wait_for(lock, std::chrono::milliseconds(50));
  }

  void failJob(Job& job) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bad_.push_back(job.frame);
      failedAt_[job.position] = true;
      first = firstCode_ == kExitOk;
      if (first) {
        firstCode_ = job.failure.code;
        firstError_ = job.failure.message;
      }
      if (!plan_.skipBadFrames) stop_ = true;
    }
    wake_.notify_all();
    // Failing fast, only the failure that stopped the run is told (frames
    // still being written may fail the same way).
    if (plan_.reportErrors && (first || plan_.skipBadFrames))
      progress_.message(job.failure.message);
    releaseFrames(job);
  }

  // The frame's layer images are no longer needed once it is rendered.
  void releaseInputs(Job& job) {
    for (auto& files : files_) {
      if (files->still()) continue;
      std::shared_ptr<Image> img = files->release(job.frame);
      // Nobody else holds it: its pages serve the next decode.
      if (img && img.use_count() == 1) keepSpare(spareInput_, decoders_, std::move(img->bytes));
    }
  }

  void releaseFrames(Job& job) {
    releaseInputs(job);
    job.image = Image();
  }

  // Frame-sized buffers are kept for reuse, up to `most`: fresh ones cost
  // page faults, and more than the threads that take them would only hold
  // memory.
  void keepSpare(std::vector<std::vector<uint8_t>>& pool, int most, std::vector<uint8_t>&& bytes) {
    if (bytes.capacity() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (pool.size() < static_cast<size_t>(most)) pool.push_back(std::move(bytes));
  }

  std::vector<uint8_t> takeSpare(std::vector<std::vector<uint8_t>>& pool) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pool.empty()) return {};
    std::vector<uint8_t> bytes = std::move(pool.back());
    pool.pop_back();
    return bytes;
  }

  // Whether the rendered frame is its input, bit for bit.
  bool isCopyOfInput(const Job& job) {
    if (plan_.downsample != 1) return false;
    const std::shared_ptr<const Image> in = files_[0]->fetch(job.frame);
    return in && in->width == job.image.width && in->height == job.image.height &&
           in->depth == job.image.depth && in->bytes == job.image.bytes;
  }

  // Prints a warning the first time `flag` is raised in this run.
  void warnOnce(std::atomic<bool>& flag, const std::string& text) {
    if (!flag.exchange(true)) progress_.message("warning: " + text);
  }

  // What the input holds that the render cannot keep, said once per run.
  void warnAboutInput(const ReadInfo& source) {
    if (!source.droppedChannels.empty()) {
      std::string names;
      for (const std::string& n : source.droppedChannels)
        names += (names.empty() ? "" : ", ") + (n.empty() ? std::string("?") : n);
      warnOnce(channelsWarned_,
               "the input's channels beyond RGBA (" + names + ") are neither rendered nor written");
    }
    if (source.nonFinite) {
      warnOnce(nonFiniteWarned_,
               "the input holds NaN or infinite values; the host's import replaces them");
    }
  }

  // "frame N: " before a frame's messages when several are rendered.
  std::string frameTag(const Job& job) const {
    return plan_.output.isSequence() ? "frame " + std::to_string(job.frame) + ": " : "";
  }

  // Reads the frame of every layer; false with job.failure set.
  bool decodeLayers(Job& job) {
    for (size_t s = 0; s < files_.size(); ++s) {
      LayerFiles& files = *files_[s];
      std::shared_ptr<const Image> still;
      std::shared_ptr<Image> decoded;
      ReadInfo* info = s == 0 ? &job.source : nullptr;
      if (files.still()) {
        still = files.stillImage(job.failure, info);
      } else {
        // A frame already read as a neighbour only needs its header again.
        decoded = files.recent(job.frame);
        if (decoded && info && !files.probe(job.frame, *info, job.failure)) return false;
        if (!decoded) decoded = files.decode(job.frame, job.failure, takeSpare(spareInput_), info);
      }
      const Image* img = still ? still.get() : decoded.get();
      if (!img) return false;
      if (s == 0) {
        const int n = plan_.downsample;
        job.canvas = {0, 0, (img->width + n - 1) / n, (img->height + n - 1) / n};
      }
      if (decoded) files.hold(job.frame, std::move(decoded));
    }
    return true;
  }

  void decodeLoop() {
    while (true) {
      size_t k = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const size_t ahead = static_cast<size_t>(decoders_);
        waitFor(lock, [&] {
          return stop_ || nextDecode_ >= work_.size() || nextDecode_ < nextRender_ + ahead;
        });
        if (stop_ || cancelled() || nextDecode_ >= work_.size()) break;
        k = nextDecode_++;
      }
      Job& job = *work_[k];
      const auto t0 = Clock::now();
      if (!guarded(job.failure, kExitIO, "cannot read frame " + std::to_string(job.frame),
                   [&] { return decodeLayers(job); })) {
        job.failed = true;
        job.failure.message = frameTag(job) + job.failure.message;
      } else {
        warnAboutInput(job.source);
      }
      const double ms = msSince(t0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        decodeMs_ += ms;
        job.decoded = true;
      }
      wake_.notify_all();
    }
    wake_.notify_all();
  }

  void renderLoop() {
    while (true) {
      size_t k = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // A frame rendered waits for an encoder: no more of them than
        // encoders, so that memory stays bounded when encoding is slower.
        waitFor(lock, [&] {
          return stop_ || nextRender_ >= work_.size() ||
                 (work_[nextRender_]->decoded &&
                  toEncode_.size() + encoding_ < static_cast<size_t>(encoders_));
        });
        if (stop_ || cancelled() || nextRender_ >= work_.size()) break;
        k = nextRender_++;
      }
      wake_.notify_all();
      Job& job = *work_[k];
      if (job.failed) {
        failJob(job);
        continue;
      }
      hzhost::RenderOptions o = frameOptions(plan_, job.frame, job.canvas);
      // The output world is made in this storage (a spare one, else new).
      Image recycled;
      recycled.bytes = takeSpare(spareOutput_);
      o.recycle = &recycled;
      const auto t0 = Clock::now();
      hzhost::RenderResult r;
      LayerFiles::takeFetchFailure();
      const bool ran = guarded(job.failure, kExitRender, "the render failed", [&] {
        r = host_.render(o);
        return true;
      });
      const double ms = msSince(t0);
      if (cancelled()) {
        releaseFrames(job);
        break;
      }
      // A layer it asked for (a neighbour frame) that cannot be read fails
      // the frame: it would have rendered with that layer empty.
      if (std::optional<Failure> unreadable = LayerFiles::takeFetchFailure()) {
        job.failed = true;
        job.failure = {kExitIO, frameTag(job) + unreadable->message};
        failJob(job);
        continue;
      }
      if (!ran || !r.ok()) {
        job.failed = true;
        job.failure.code = kExitRender;
        job.failure.message = frameTag(job) + (ran ? renderFailure(r) : job.failure.message);
        failJob(job);
        continue;
      }
      job.image = placeOnCanvas(std::move(r.image), r.rect, job.canvas, plan_.depth);
      const bool copy = isCopyOfInput(job);
      releaseInputs(job);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (copy) ++copies_;
        renderMs_ += ms;
        toEncode_.push_back(k);
      }
      wake_.notify_all();
      if (plan_.verbosity >= 2) {
        char line[128];
        std::snprintf(line, sizeof line, "frame %d: rendered in %.1f ms", job.frame, ms);
        progress_.message(line);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++renderersDone_;
    }
    wake_.notify_all();
  }

  void encodeLoop() {
    while (true) {
      size_t k = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        waitFor(lock, [&] { return !toEncode_.empty() || renderersDone_ == jobs_; });
        // After a bad frame no new frame is rendered, but those already
        // rendered are good and are written.
        if (cancelled() || toEncode_.empty()) break;
        k = toEncode_.front();
        toEncode_.pop_front();
        ++encoding_;
      }
      wake_.notify_all();
      Job& job = *work_[k];
      const auto t0 = Clock::now();
      std::vector<uint8_t> spare;
      WriteOptions options;
      options.source = &job.source;
      options.downsample = plan_.downsample;
      options.pixelAspect = plan_.pixelAspect;
      options.noClobber = plan_.noClobber;
      bool alphaDropped = false;
      const bool ok = guarded(job.failure, kExitIO, "cannot write " + job.output, [&] {
        return writeImage(job.output, std::move(job.image), plan_.format, options, job.failure,
                          &spare, &alphaDropped);
      });
      if (alphaDropped) warnOnce(alphaWarned_, kAlphaOverBlack);
      keepSpare(spareOutput_, jobs_, std::move(spare));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --encoding_;
      }
      wake_.notify_all();
      const double ms = msSince(t0);
      if (!ok) {
        job.failed = true;
        job.failure.message = frameTag(job) + job.failure.message;
        failJob(job);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        encodeMs_ += ms;
        ++written_;
      }
      progress_.frameDone(job.frame, job.output);
    }
    wake_.notify_all();
  }

  // A movie takes the frames in the plan's order, on this one thread; a frame
  // that failed is left out. Its first frame opens the file.
  void movieEncodeLoop() {
    size_t next = 0;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        auto queued = [&] { return std::find(toEncode_.begin(), toEncode_.end(), next); };
        waitFor(lock, [&] {
          return next >= work_.size() || failedAt_[next] || queued() != toEncode_.end() ||
                 renderersDone_ == jobs_;
        });
        if (cancelled() || next >= work_.size()) break;
        if (failedAt_[next]) {
          ++next;
          continue;
        }
        const auto at = queued();
        if (at == toEncode_.end()) break;  // the renders stopped before it
        toEncode_.erase(at);
        ++encoding_;
      }
      wake_.notify_all();
      Job& job = *work_[next++];
      const auto t0 = Clock::now();
      bool alphaDropped = false;
      const bool ok = guarded(job.failure, kExitIO, "cannot write " + job.output, [&] {
        if (!movie_) {
          movie_ = MovieWriter::open(plan_.output.pattern, plan_.movie, job.image.width,
                                     job.image.height, plan_.pixelAspect, plan_.timing,
                                     plan_.inputMovie ? &plan_.inputMovie->info() : nullptr,
                                     plan_.threads, job.failure);
          if (!movie_) return false;
          for (const std::string& w : movie_->warnings()) progress_.message("warning: " + w);
        }
        return movie_->write(std::move(job.image), job.position, job.failure, &alphaDropped);
      });
      job.image = Image();
      if (alphaDropped) warnOnce(alphaWarned_, kAlphaOverBlack);
      const double ms = msSince(t0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --encoding_;
        if (ok) {
          encodeMs_ += ms;
          ++written_;
        } else {
          stop_ = true;  // the movie cannot go on
          movieFailed_ = true;
        }
      }
      wake_.notify_all();
      if (!ok) {
        job.failed = true;
        job.failure.message = frameTag(job) + job.failure.message;
        failJob(job);
        break;
      }
      progress_.frameDone(job.frame, job.output);
    }
    wake_.notify_all();
  }

  // The movie is placed at its path when every frame asked for is in it (or
  // was skipped with --skip-bad-frames); otherwise its temporary goes.
  void finishMovie() {
    if (!movie_) return;
    const bool whole =
        !movieFailed_ && !interruptExitCode() && (bad_.empty() || plan_.skipBadFrames);
    Failure failure;
    if (whole && !movie_->finish(plan_.noClobber, failure)) {
      written_ = 0;
      if (firstCode_ == kExitOk) {
        firstCode_ = failure.code;
        firstError_ = failure.message;
      }
      if (plan_.reportErrors) progress_.message(failure.message);
    }
    movie_.reset();
  }

  hzhost::Host& host_;
  const RenderPlan& plan_;
  Progress& progress_;
  int jobs_ = 1, decoders_ = 1, encoders_ = 1;
  std::vector<std::unique_ptr<LayerFiles>> files_;
  std::vector<int> indices_;  // the layer control of each of files_
  std::vector<std::unique_ptr<Job>> work_;

  std::mutex mutex_;
  std::condition_variable wake_;
  size_t nextDecode_ = 0;
  size_t nextRender_ = 0;
  std::deque<size_t> toEncode_;
  size_t encoding_ = 0;  // frames being written
  std::vector<std::vector<uint8_t>> spareInput_, spareOutput_;
  int renderersDone_ = 0;
  bool stop_ = false;
  int written_ = 0;
  int copies_ = 0;  // rendered frames identical to their input
  std::vector<int> bad_;
  int firstCode_ = kExitOk;
  std::string firstError_;
  double renderMs_ = 0, decodeMs_ = 0, encodeMs_ = 0;
  std::atomic<bool> alphaWarned_{false}, channelsWarned_{false}, nonFiniteWarned_{false};
  std::vector<bool> failedAt_;  // by position: the frame failed
  std::unique_ptr<MovieWriter> movie_;
  bool movieFailed_ = false;
};

}  // namespace

namespace {

// The most memory this process has held resident since it started (its
// address space's high-water mark; unlike getrusage's it leaves out what the
// process that started it held before exec), in MiB; 0 where unknown.
double peakResidentMiB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  constexpr double kKiBPerMiB = 1024;
  return static_cast<double>(kib) / kKiBPerMiB;
}

}  // namespace

int runRender(hzhost::Host& host, const RenderPlan& plan, RenderReport* report) {
  RenderReport local;
  RenderReport& r = report ? *report : local;
  // Warnings are printed even with -q, which silences only progress.
  for (const std::string& w : plan.warnings)
    Progress(ProgressStyle::None, 0).message("warning: " + w);
  if (plan.frames.empty()) {
    if (plan.verbosity > 0)
      Progress(ProgressStyle::None, 0).message("nothing to render: every output exists");
    return kExitOk;
  }
  useCodecThreads(plan.threads);
  Progress progress(plan.progress, static_cast<int>(plan.frames.size()));
  Pipeline pipeline(host, plan, progress);
  const int code = pipeline.run(r);
  if (plan.verbosity >= 2) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "TIMING: frames=%d wall_ms=%.1f render_ms=%.1f decode_ms=%.1f encode_ms=%.1f "
                  "peak_rss_mb=%.1f",
                  r.rendered, r.wallMs, r.renderMs, r.decodeMs, r.encodeMs, peakResidentMiB());
    progress.message(line);
  }
  return code;
}

}  // namespace hzcli
