// The command-line rows: a whole `hazeloom render` process over a 16-bit PNG
// sequence (decode, render, encode, start-up) against the plug-in's render
// time alone for the same frames through the embedded host (the goal: file
// handling and the process cost at most 30% over the renders); the peak
// memory of the command on one frame of the bench's size, on a sequence of
// them and with two jobs, each against the step before; and the start-up of a
// command that decodes nothing, `hazeloom about`, against starting /bin/true
// (the goal: under 0.1 s).
#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN) && defined(HZ_BENCH_CLI)

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Bench.h"
#include "HZHost.h"

namespace {

namespace fs = std::filesystem;
using hzbench::Metric;
using hzbench::Op;
using hzbench::Operation;
using hzbench::Side;

struct SequenceSize {
  int width, height, frames;
};

SequenceSize sequenceSize() {
  return hzbench::quickMode() ? SequenceSize{192, 108, 8} : SequenceSize{1920, 1080, 100};
}

constexpr double kBlurriness = 20;

// 16-bit content of the frames: gradients, fine stripes and hard edges.
uint16_t sampleAt(int x, int y, int c, int w, int h) {
  const bool stripe = (x / 3) % 2 == 0 && y < h / 2;
  const bool block = x > w / 2 && x < w * 3 / 4 && y > h / 3 && y < h * 2 / 3;
  double v = c == 0 ? double(x) / w : c == 1 ? double(y) / h : 0.5 * (double(x + y) / (w + h));
  if (stripe) v = 1.0 - v;
  if (block) v = c == 2 ? 0.9 : 0.1;
  return static_cast<uint16_t>(v * 65535.0 + 0.5);
}

// The bench's working folder, removed when the run ends.
struct WorkDir {
  fs::path path;
  WorkDir() {
    char tmpl[] = "/tmp/hazeloom-bench-cli-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

WorkDir& work() {
  static WorkDir dir;
  return dir;
}

// Runs `program` with `args`, its output discarded; false with its stderr.
// With `notePeak` (and -v among the arguments) notes the peak memory the
// command reports: the child's own rusage would count this process's pages
// that it held between fork and exec. Everything is prepared before fork():
// the child of a threaded process may only call async-signal-safe functions.
bool runProcess(const std::string& program, const std::vector<std::string>& args,
                std::string& error, bool notePeak = false) {
  const std::string errFile = (work().path / "stderr.txt").string();
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  const bool ok =
      pid >= 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string messages;
  std::ifstream stream(errFile);
  std::getline(stream, messages, '\0');
  if (!ok) {
    error = messages.empty() ? program + " failed" : messages;
    return false;
  }
  if (notePeak) {
    const std::string key = "peak_rss_mb=";
    const size_t at = messages.rfind(key);
    if (at == std::string::npos) {
      error = "hazeloom reported no peak memory";
      return false;
    }
    constexpr double kMiB = 1024.0 * 1024.0;
    hzbench::notePeakMemory(std::stod(messages.substr(at + key.size())) * kMiB);
  }
  return true;
}

bool runCli(const std::vector<std::string>& args, std::string& error, bool notePeak = false) {
  return runProcess(HZ_BENCH_CLI, args, error, notePeak);
}

// The input sequence: one 16-bit PNG made by the command itself (from a
// 16-bit PPM, through a copy frame), linked under every frame's name.
bool makeSequence(std::string& error) {
  static bool made = false;
  if (made) return true;
  if (work().path.empty()) {
    error = "no working folder";
    return false;
  }
  const SequenceSize s = sequenceSize();
  const fs::path ppm = work().path / "source.ppm";
  {
    std::ofstream f(ppm, std::ios::binary);
    f << "P6\n" << s.width << " " << s.height << "\n65535\n";
    std::vector<unsigned char> row(static_cast<size_t>(s.width) * 6);
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          const uint16_t v = sampleAt(x, y, c, s.width, s.height);
          row[(x * 3 + c) * 2] = static_cast<unsigned char>(v >> 8);
          row[(x * 3 + c) * 2 + 1] = static_cast<unsigned char>(v & 0xFF);
        }
      }
      f.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
    }
    if (!f) {
      error = "cannot write " + ppm.string();
      return false;
    }
  }
  char name[64];
  std::snprintf(name, sizeof name, "in.%04d.png", 1);
  const fs::path first = work().path / name;
  if (!runCli({"render", ppm.string(), first.string(), "-d", "uint16", "--blur", "gaussian", "-q"},
              error)) {
    return false;
  }
  for (int f = 2; f <= s.frames; ++f) {
    std::snprintf(name, sizeof name, "in.%04d.png", f);
    std::error_code ec;
    fs::create_hard_link(first, work().path / name, ec);
    if (ec) fs::copy_file(first, work().path / name, ec);
    if (ec) {
      error = "cannot make " + (work().path / name).string();
      return false;
    }
  }
  made = true;
  return true;
}

Side cliSide() {
  return Side{"hazeloom_render", [](std::string& error) -> Operation {
                if (!makeSequence(error)) return {};
                const SequenceSize s = sequenceSize();
                const std::vector<std::string> args = {"render",
                                                       (work().path / "in.####.png").string(),
                                                       (work().path / "out.####.png").string(),
                                                       "--frames",
                                                       "1-" + std::to_string(s.frames),
                                                       "--blur",
                                                       "gaussian",
                                                       "--set",
                                                       "Blurriness=" + std::to_string(kBlurriness),
                                                       "-q"};
                return [args](std::string& err) { return runCli(args, err); };
              }};
}

int paramIndex(const hzhost::Host& host, const std::string& name) {
  for (const hzhost::ParamInfo& p : host.params()) {
    if (p.name == name) return p.index;
  }
  return -1;
}

// The same frames through the host, timing only the plug-in's pre-render and
// render (the output stays in the host's world).
Side pluginSide() {
  return Side{"plugin_render_only", [](std::string& error) -> Operation {
                auto host = std::make_shared<hzhost::Host>();
                if (!host->load(HZ_BENCH_PLUGIN, &error) || !host->setup(&error)) return {};
                const int blurType = paramIndex(*host, "Blur Type");
                const int blurriness = paramIndex(*host, "Blurriness");
                if (blurType < 0 || blurriness < 0) {
                  error = "the plug-in has no Blur Type or Blurriness";
                  return {};
                }
                int gaussian = 0;
                const auto& choices = host->params()[blurType].choices;
                for (size_t i = 0; i < choices.size(); ++i) {
                  if (choices[i] == "Gaussian Blur") gaussian = static_cast<int>(i) + 1;
                }
                const SequenceSize s = sequenceSize();
                hzhost::Image img = hzhost::Image::make(s.width, s.height, 16);
                auto* px = reinterpret_cast<uint16_t*>(img.bytes.data());
                for (int y = 0; y < s.height; ++y) {
                  for (int x = 0; x < s.width; ++x) {
                    uint16_t* p = px + (static_cast<size_t>(y) * s.width + x) * 4;
                    // The world's 16-bit range is 0..32768.
                    for (int c = 0; c < 3; ++c) {
                      p[c] = static_cast<uint16_t>(
                          (sampleAt(x, y, c, s.width, s.height) * 65536u + 65535u) / 131070u);
                    }
                    p[3] = 32768;
                  }
                }
                if (!host->setValue(blurType, gaussian, &error) ||
                    !host->setValue(blurriness, kBlurriness, &error) ||
                    !host->bindLayer(0, hzhost::LayerSource::still(std::move(img)), &error)) {
                  return {};
                }
                return [host, s](std::string& err) {
                  for (int f = 1; f <= s.frames; ++f) {
                    hzhost::RenderOptions o;
                    o.time = f;
                    o.depth = 16;
                    o.keepOutput = false;
                    const hzhost::RenderResult r = host->render(o);
                    if (!r.ok()) {
                      err = "frame " + std::to_string(f) + ": error " + std::to_string(r.err) +
                            " " + r.hostError;
                      return false;
                    }
                  }
                  return true;
                };
              }};
}

[[maybe_unused]] const bool kCliRow = hzbench::add(
    {"cli_png16_gaussian20", cliSide(), pluginSide(), {{Metric::Ratio, Op::AtMost, 1.3}}, 1});

// --- Peak memory -------------------------------------------------------------

constexpr int kMemorySequenceFrames = 6;
constexpr int kBaselineSide = 16;

// Writes the bench's frame (premultiplied float RGBA, as EXR holds it) to
// `path`, or a kBaselineSide square of it when `small`.
bool writeFrameExr(const fs::path& path, bool small, std::string& error) {
  const hz::Buf& f = hzbench::frame();
  const int w = small ? kBaselineSide : f.w, h = small ? kBaselineSide : f.h;
  OIIO::ImageSpec header(w, h, 4, OIIO::TypeDesc::FLOAT);
  header.alpha_channel = 3;
  auto out = OIIO::ImageOutput::create(path.string());
  const OIIO::stride_t row = static_cast<OIIO::stride_t>(f.stride) * sizeof(hz::float4);
  if (!out || !out->open(path.string(), header) ||
      !out->write_image(OIIO::TypeDesc::FLOAT, f.data, OIIO::AutoStride, row) || !out->close()) {
    error = "cannot write " + path.string();
    return false;
  }
  return true;
}

// frame.exr, baseline.exr and the sequence seq.0001.exr... (links to frame.exr).
bool makeMemoryFiles(std::string& error) {
  static bool made = false;
  if (made) return true;
  if (work().path.empty() || !writeFrameExr(work().path / "frame.exr", false, error) ||
      !writeFrameExr(work().path / "baseline.exr", true, error))
    return false;
  for (int f = 1; f <= kMemorySequenceFrames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "seq.%04d.exr", f);
    std::error_code ec;
    fs::create_hard_link(work().path / "frame.exr", work().path / name, ec);
    if (ec) fs::copy_file(work().path / "frame.exr", work().path / name, ec);
    if (ec) {
      error = "cannot make " + (work().path / name).string();
      return false;
    }
  }
  made = true;
  return true;
}

// `hazeloom render INPUT OUTPUT` with the Gaussian of Blurriness 50 and `more`.
Side commandSide(const std::string& name, const std::string& input, const std::string& output,
                 const std::vector<std::string>& more = {}) {
  return Side{name, [input, output, more](std::string& error) -> Operation {
                if (!makeMemoryFiles(error)) return {};
                std::vector<std::string> args = {"render",
                                                 (work().path / input).string(),
                                                 (work().path / output).string(),
                                                 "--blur",
                                                 "gaussian",
                                                 "--set",
                                                 "Blurriness=50",
                                                 "-v",
                                                 "--progress",
                                                 "none"};
                args.insert(args.end(), more.begin(), more.end());
                return [args](std::string& err) { return runCli(args, err, true); };
              }};
}

Side oneFrame() {
  return commandSide("one_frame", "frame.exr", "frame-out.exr");
}
Side sequence(int jobs) {
  return commandSide("sequence_jobs" + std::to_string(jobs), "seq.####.exr",
                     "seq-out" + std::to_string(jobs) + ".####.exr",
                     {"--jobs", std::to_string(jobs)});
}

// One frame beyond the process's own baseline (the same command on a tiny
// frame); a sequence beyond one frame; a second job beyond one.
constexpr double kFrameMostFrames = 5;
constexpr double kSequenceMostFrames = 1;
[[maybe_unused]] const bool kMemoryRows =
    hzbench::add({"cli_peak_frame",
                  oneFrame(),
                  commandSide("baseline", "baseline.exr", "baseline-out.exr"),
                  {{Metric::PeakFrames, Op::AtMost, kFrameMostFrames}},
                  1}) &&
    hzbench::add({"cli_peak_sequence",
                  sequence(1),
                  oneFrame(),
                  {{Metric::PeakFrames, Op::AtMost, kSequenceMostFrames}},
                  1}) &&
    hzbench::add({"cli_peak_jobs2",
                  sequence(2),
                  sequence(1),
                  {{Metric::PeakFrames, Op::AtMost, kFrameMostFrames}},
                  1});

// One process start of `program` with `args` per call.
Side processSide(const std::string& name, const std::string& program,
                 const std::vector<std::string>& args) {
  return Side{name, [program, args](std::string&) -> Operation {
                return [program, args](std::string& err) { return runProcess(program, args, err); };
              }};
}

constexpr double kStartupGoalMs = 100;

[[maybe_unused]] const bool kStartupRow =
    hzbench::add({"cli_startup_about",
                  processSide("hazeloom_about", HZ_BENCH_CLI, {"about"}),
                  processSide("true_process", "/bin/true", {}),
                  {{Metric::Milliseconds, Op::Below, kStartupGoalMs}}});

}  // namespace

#endif
