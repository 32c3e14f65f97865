// The command line: commands, their options and their --help texts.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Exit.h"
#include "FileType.h"
#include "Progress.h"

namespace hzcli {

enum class Command { Help, Version, Render, Params, About, Demo };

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
  int downsample = 1;
  int64_t maxPixels = kDefaultMaxPixels;
  std::optional<double> pixelAspect;  // default: the input's
  bool draft = false;
  int threads = 0;  // 0: every CPU this process may run on
  int jobs = 1;
  std::string plugin;
  bool noClobber = false;
  bool skipExisting = false;
  bool skipBadFrames = false;
  bool dryRun = false;
  int verbosity = 1;  // 0 -q, 1 normal, 2 -v
  std::optional<ProgressStyle> progress;
  // Movie outputs.
  std::string codec;   // --codec
  std::string pixFmt;  // --pix-fmt
  std::optional<int> crf, quality;
  std::optional<std::pair<int, int>> frameRate;  // --frame-rate, as a ratio
};

struct CliArgs {
  Command command = Command::Help;
  bool help = false;  // --help of `command`
  RenderArgs render;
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

// Parses argv. False with kExitUsage and a message naming the bad argument.
bool parseArgs(int argc, const char* const* argv, CliArgs& out, Failure& failure);

// The --help text of a command (Help: the overview).
std::string helpText(Command command);
// "hazeloom 1.1.0 (plug-in module ...)" style version line of this tool.
std::string versionText();
// "hazeloom 1.1.0": the name outputs carry as their Software.
std::string toolName();

}  // namespace hzcli
