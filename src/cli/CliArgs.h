// The command line: commands, their options and their --help texts.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Exit.h"
#include "FileType.h"
#include "Progress.h"

namespace hzcli {

enum class Command { Help, Version, Render, Params, About, Demo, Farm };

// --skip-existing: which existing outputs are left alone.
enum class SkipExisting {
  No,
  Exists,  // every output that exists
  Newer,   // outputs newer than every input file of their frame
};

struct RenderArgs {
  std::string input;
  std::string output;
  std::optional<std::string> frames;  // --frames SPEC
  std::optional<int> start, end, step;
  std::optional<std::string> blur;
  std::vector<std::string> sets;    // NAME=VALUE, in order
  std::vector<std::string> layers;  // NAME=PATH, in order
  int depth = 0;                    // 0: from the input
  std::optional<FileType> type;     // -d
  // --compression NAME[:LEVEL] (checked against the output format when it is
  // known); default: the input's where the format is the same. --quality
  // (below) is JPEG's and WebP's quality for those outputs.
  std::optional<std::string> compression;
  bool allChannels = false;    // --all-channels: extra colour layers are blurred too
  bool displayCoords = false;  // --display-coords: points in the display window's pixels
  int downsample = 1;
  int64_t maxPixels = kDefaultMaxPixels;
  std::optional<double> pixelAspect;  // default: the input's
  bool draft = false;
  int threads = 0;  // 0: every CPU this process may run on
  int jobs = 1;
  std::string plugin;
  bool noClobber = false;
  SkipExisting skipExisting = SkipExisting::No;
  bool skipBadFrames = false;
  bool dryRun = false;
  bool anyFormat = false;  // open formats beyond the listed ones
  int verbosity = 1;       // 0 -q, 1 normal, 2 -v
  std::optional<ProgressStyle> progress;
  // Movie outputs.
  std::string codec;   // --codec
  std::string pixFmt;  // --pix-fmt
  std::optional<int> crf, quality;
  std::optional<std::pair<int, int>> frameRate;  // --frame-rate, as a ratio
};

enum class FarmCommand { Submit, Status, Resubmit };

// `hazeloom farm`: the render options (in CliArgs::render) run as a Slurm job
// array of chunks, or on local worker processes.
struct FarmArgs {
  FarmCommand command = FarmCommand::Submit;
  std::string dir;      // --farm-dir for submit, DIR for status and resubmit
  std::string jobName;  // empty: from OUTPUT
  int chunk = 10;       // frames per task
  int retries = 0;      // further tries of a failed frame within a task
  int local = 0;        // worker processes on this machine instead of Slurm (0: Slurm)
  int maxRunning = 0;   // tasks Slurm runs at once (0: as many as fit)
  bool dryRun = false;
  bool json = false;
  // Passed to sbatch as they stand: --partition, --time, --cpus-per-task,
  // --mem as "--NAME=VALUE", then every --sbatch-arg.
  std::vector<std::string> sbatch;
};

struct CliArgs {
  Command command = Command::Help;
  bool help = false;  // --help of `command`
  RenderArgs render;
  FarmArgs farm;
  // params
  std::optional<std::string> blur;
  bool json = false;
  // demo
  std::string demoDir = "hazeloom-demo";
  // params, about, demo share these with render
  std::string plugin;
  int threads = 0;
  int jobs = 1;
  int verbosity = 1;
};

// --pixel-aspect's range, which a file's own pixel aspect must keep too.
inline constexpr double kMaxPixelAspect = 100.0;
inline bool validPixelAspect(double a) {
  return std::isfinite(a) && a > 0.0 && a <= kMaxPixelAspect;
}

// Parses argv. False with kExitUsage and a message naming the bad argument.
bool parseArgs(int argc, const char* const* argv, CliArgs& out, Failure& failure);

// The --help text of a command (Help: the overview).
std::string helpText(Command command);
// "hazeloom 1.1.0 (plug-in module ...)" style version line of this tool.
std::string versionText();
// "hazeloom 1.1.0": the name outputs carry as their Software.
std::string toolName();

}  // namespace hzcli
