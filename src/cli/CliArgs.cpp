#include "CliArgs.h"

#include <charconv>
#include <cmath>
#include <cstring>

#ifndef HZ_VERSION
#define HZ_VERSION "0.0.0"
#endif

namespace hzcli {

namespace {

const char* const kExitCodes =
    "Exit codes:\n"
    "  0    success\n"
    "  2    usage error (bad option, unknown control, value out of range)\n"
    "  3    the plug-in module could not be loaded or set up\n"
    "  4    input/output failure (missing, unreadable, damaged or unwritable file,\n"
    "       full disk, unsupported format, more pixels than --max-pixels)\n"
    "  5    render failure (the plug-in returned an error; its code is named)\n"
    "  129  interrupted by SIGHUP\n"
    "  130  interrupted by Ctrl-C (SIGINT)\n"
    "  143  interrupted by SIGTERM\n"
    "A failed or interrupted frame leaves no partial file and never replaces a good one.\n";

const char* const kOverview =
    "Usage: hazeloom COMMAND [options]\n"
    "\n"
    "Renders the Hazeloom blurs on stills and image sequences, through the plug-in\n"
    "module itself.\n"
    "\n"
    "Commands:\n"
    "  render INPUT OUTPUT [options]   render one frame or a sequence\n"
    "  params [--blur TYPE] [--json]   list the controls the plug-in registers\n"
    "  about                           the plug-in's about text\n"
    "  demo [DIR]                      render the built-in sample with every blur type\n"
    "                                  and a contact sheet into DIR (hazeloom-demo)\n"
    "\n"
    "  hazeloom COMMAND --help         options of a command\n"
    "  hazeloom --version              version of this tool\n"
    "\n";

const char* const kRenderHelp =
    "Usage: hazeloom render INPUT OUTPUT [options]\n"
    "\n"
    "Renders INPUT to OUTPUT through the plug-in. Sequences use # (4 digits),\n"
    "@ (1 digit) or %04d in INPUT, OUTPUT and layer paths, e.g. in.####.exr.\n"
    "Without a frame range a sequence INPUT renders every frame found on disk.\n"
    "Frame f is rendered at time f (one time step per frame).\n"
    "\n"
    "Examples:\n"
    "  hazeloom render in.png out.png --blur gaussian --set Blurriness=20\n"
    "  hazeloom render shot.####.exr soft.####.exr --frames 1001-1100 \\\n"
    "      --blur box --set \"Blur Radius=4@1001,40@1100\" --jobs 2\n"
    "  hazeloom render plate.%04d.dpx out.%04d.tif --blur lens \\\n"
    "      --layer Layer=depth.%04d.png --set \"Blur Radius=12\"\n"
    "\n"
    "Frames:\n"
    "  --frames SPEC        1-100, 1-100x2 (every 2nd), 1-100y2 (the others),\n"
    "                       3,4,10-20x2, 100-1 (reversed)\n"
    "  --start N --end N --step N   the same as --frames N-Mx S\n"
    "\n"
    "Controls:\n"
    "  --blur TYPE          the Blur Type: vector, gaussian, lens, box, radial,\n"
    "                       motion, or its full name (\"Camera Lens Blur\")\n"
    "  --set NAME=VALUE     any control by the name the host shows (for unnamed\n"
    "                       checkboxes, their label), or #INDEX. Values: numbers;\n"
    "                       choice names or 1-based numbers for popups;\n"
    "                       on/off/true/false/1/0; degrees for angles; x,y in layer\n"
    "                       pixels for points. Keyframes: NAME=V@F,V@F,... (linear\n"
    "                       between keys, held outside). See `hazeloom params`.\n"
    "  --layer NAME=PATH    bind a layer control (Vector Map, Layer, Foreground\n"
    "                       Matte) to an image or a sequence\n"
    "\n"
    "Pixels:\n"
    "  --depth 8|16|32      the world depth (default: 8 for 8-bit files, else 32;\n"
    "                       16 is the host's 16-bit world, 0..32768)\n"
    "  -d TYPE              output file type: uint8, uint16, half, float (default:\n"
    "                       the input's where the format holds it, else the\n"
    "                       world depth's; half for EXR at 32)\n"
    "  --downsample N       render at 1/N resolution\n"
    "  --pixel-aspect R     pixel aspect ratio (default: the input file's, else 1)\n"
    "  --draft              low quality\n"
    "\n"
    "Running:\n"
    "  --threads N          threads of the host's pool (0 = all cores, default)\n"
    "  --jobs N             frames rendered at once (default 1); decoding and\n"
    "                       encoding always overlap rendering\n"
    "  --plugin PATH        the module (default: $HAZELOOM_PLUGIN, else the one\n"
    "                       beside this binary, else the build tree's)\n"
    "  --no-clobber         never replace an existing output (fails instead)\n"
    "  --skip-existing      leave frames whose output exists\n"
    "  --skip-bad-frames    go on after a failed frame; list them at the end and\n"
    "                       exit non-zero\n"
    "  -n, --dry-run        print what would be rendered, render nothing\n"
    "  --progress bar|lines|none   default: a bar on a terminal, else one line per\n"
    "                       frame on stdout (PROGRESS: 37% frame 1037 -> out.1037.exr)\n"
    "  -q, --quiet          no progress, warnings only\n"
    "  -v, --verbose        per-frame details and timings\n"
    "\n"
    "PNG and TIFF are read and written with straight alpha, EXR premultiplied.\n"
    "The output keeps the input's channels (an output without alpha holds the\n"
    "colour over black), data and display windows, pixel aspect and metadata.\n"
    "Pixel values are not colour managed.\n"
    "\n";

const char* const kParamsHelp =
    "Usage: hazeloom params [--blur TYPE] [--json] [--plugin PATH]\n"
    "\n"
    "Lists the controls as the plug-in registered them: index, disk id, name (or\n"
    "label), kind, valid and slider range, default, choices, and which blur type\n"
    "shows each. --blur lists only that type's controls; --json prints JSON.\n"
    "\n";

const char* const kAboutHelp =
    "Usage: hazeloom about [--plugin PATH]\n"
    "\n"
    "Prints the plug-in's about text as the host shows it.\n"
    "\n";

const char* const kDemoHelp =
    "Usage: hazeloom demo [DIR] [--plugin PATH] [--threads N] [--jobs N] [-q|-v]\n"
    "\n"
    "Makes a sample scene (fine detail, hard edges, small bright highlights,\n"
    "alpha, and a short moving sequence), renders it with every blur type the\n"
    "plug-in renders, and writes the results and contact-sheet.png into DIR\n"
    "(default hazeloom-demo). Needs no download.\n"
    "\n";

class Reader {
 public:
  Reader(int argc, const char* const* argv) : args_(argv + 1, argv + argc) {}
  bool done() const { return pos_ >= args_.size(); }
  std::string next() { return args_[pos_++]; }
  // The value of an option: "--opt=value" or the next argument.
  bool value(const std::string& option, const std::optional<std::string>& inlineValue,
             std::string& out, Failure& failure) {
    if (inlineValue) {
      out = *inlineValue;
      return true;
    }
    if (done()) return fail(failure, kExitUsage, option + " needs a value");
    out = next();
    return true;
  }

 private:
  std::vector<std::string> args_;
  size_t pos_ = 0;
};

template <class Int>
bool toInt(const std::string& option, const std::string& text, Int lo, Int hi, Int& out,
           Failure& failure) {
  Int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v < lo || v > hi) {
    return fail(failure, kExitUsage,
                option + ": \"" + text + "\" is not a whole number in " + std::to_string(lo) +
                    ".." + std::to_string(hi));
  }
  out = v;
  return true;
}

bool toFrame(const std::string& option, const std::string& text, std::optional<int>& out,
             Failure& failure) {
  int v = 0;
  if (!toInt(option, text, -1'000'000'000, 1'000'000'000, v, failure)) return false;
  out = v;
  return true;
}

}  // namespace

bool parseArgs(int argc, const char* const* argv, CliArgs& out, Failure& failure) {
  out = CliArgs{};
  Reader in(argc, argv);
  if (in.done()) {
    out.command = Command::Help;
    return true;
  }
  const std::string cmd = in.next();
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    out.command = Command::Help;
    if (!in.done()) {
      const std::string topic = in.next();
      out.help = true;
      if (topic == "render")
        out.command = Command::Render;
      else if (topic == "params")
        out.command = Command::Params;
      else if (topic == "about")
        out.command = Command::About;
      else if (topic == "demo")
        out.command = Command::Demo;
      else
        return fail(failure, kExitUsage, "no command \"" + topic + "\" (see hazeloom --help)");
    }
    return true;
  }
  if (cmd == "--version" || cmd == "-V") {
    out.command = Command::Version;
    return true;
  }
  if (cmd == "render")
    out.command = Command::Render;
  else if (cmd == "params")
    out.command = Command::Params;
  else if (cmd == "about")
    out.command = Command::About;
  else if (cmd == "demo")
    out.command = Command::Demo;
  else
    return fail(failure, kExitUsage, "unknown command \"" + cmd + "\" (see hazeloom --help)");

  RenderArgs& r = out.render;
  std::vector<std::string> positional;
  bool optionsDone = false;
  const std::string see = " (see hazeloom " + cmd + " --help)";
  while (!in.done()) {
    std::string arg = in.next();
    if (optionsDone || arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    std::optional<std::string> inlineValue;
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    std::string v;
    auto take = [&]() { return in.value(arg, inlineValue, v, failure); };
    const bool isRender = out.command == Command::Render;
    const bool isDemo = out.command == Command::Demo;
    if (arg == "-h" || arg == "--help") {
      out.help = true;
    } else if (arg == "--plugin") {
      if (!take()) return false;
      out.plugin = r.plugin = v;
    } else if ((isRender || isDemo) && arg == "--threads") {
      if (!take() || !toInt(arg, v, 0, 1024, out.threads, failure)) return false;
      r.threads = out.threads;
    } else if ((isRender || isDemo) && arg == "--jobs") {
      if (!take() || !toInt(arg, v, 1, 64, out.jobs, failure)) return false;
      r.jobs = out.jobs;
    } else if ((isRender || isDemo) && (arg == "-q" || arg == "--quiet")) {
      out.verbosity = r.verbosity = 0;
    } else if ((isRender || isDemo) && (arg == "-v" || arg == "--verbose")) {
      out.verbosity = r.verbosity = 2;
    } else if (out.command == Command::Params && arg == "--blur") {
      if (!take()) return false;
      out.blur = v;
    } else if (out.command == Command::Params && arg == "--json") {
      out.json = true;
    } else if (!isRender) {
      std::string message = arg;
      message += " is not an option of ";
      message += cmd;
      message += see;
      return fail(failure, kExitUsage, message);
    } else if (arg == "--frames") {
      if (!take()) return false;
      r.frames = v;
    } else if (arg == "--start") {
      if (!take() || !toFrame(arg, v, r.start, failure)) return false;
    } else if (arg == "--end") {
      if (!take() || !toFrame(arg, v, r.end, failure)) return false;
    } else if (arg == "--step") {
      int s = 0;
      if (!take() || !toInt(arg, v, 1, 1'000'000'000, s, failure)) return false;
      r.step = s;
    } else if (arg == "--blur") {
      if (!take()) return false;
      r.blur = v;
    } else if (arg == "--set") {
      if (!take()) return false;
      if (v.find('=') == std::string::npos) {
        return fail(failure, kExitUsage, "--set \"" + v + "\": use NAME=VALUE");
      }
      r.sets.push_back(v);
    } else if (arg == "--layer") {
      if (!take()) return false;
      if (v.find('=') == std::string::npos || v.back() == '=') {
        return fail(failure, kExitUsage, "--layer \"" + v + "\": use NAME=PATH");
      }
      r.layers.push_back(v);
    } else if (arg == "--depth") {
      if (!take()) return false;
      if (v != "8" && v != "16" && v != "32") {
        return fail(failure, kExitUsage, "--depth: \"" + v + "\" is not 8, 16 or 32");
      }
      r.depth = std::stoi(v);
    } else if (arg == "-d") {
      if (!take()) return false;
      r.type = parseFileType(v);
      if (!r.type) {
        return fail(failure, kExitUsage, "-d: \"" + v + "\" is not uint8, uint16, half or float");
      }
    } else if (arg == "--downsample") {
      if (!take() || !toInt(arg, v, 1, 256, r.downsample, failure)) return false;
    } else if (arg == "--pixel-aspect") {
      if (!take()) return false;
      double a = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), a);
      if (ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(a) || a <= 0.0 ||
          a > 100.0) {
        return fail(failure, kExitUsage,
                    "--pixel-aspect: \"" + v +
                        "\" is not a ratio above 0 and at most 100 "
                        "(e.g. 2 or 0.9)");
      }
      r.pixelAspect = a;
    } else if (arg == "--max-pixels") {
      if (!take() || !toInt<int64_t>(arg, v, 1, int64_t{1} << 40, r.maxPixels, failure))
        return false;
    } else if (arg == "--draft") {
      r.draft = true;
    } else if (arg == "--no-clobber") {
      r.noClobber = true;
    } else if (arg == "--skip-existing") {
      r.skipExisting = true;
    } else if (arg == "--skip-bad-frames") {
      r.skipBadFrames = true;
    } else if (arg == "-n" || arg == "--dry-run") {
      r.dryRun = true;
    } else if (arg == "--progress") {
      if (!take()) return false;
      if (v == "bar")
        r.progress = ProgressStyle::Bar;
      else if (v == "lines")
        r.progress = ProgressStyle::Lines;
      else if (v == "none")
        r.progress = ProgressStyle::None;
      else
        return fail(failure, kExitUsage, "--progress: \"" + v + "\" is not bar, lines or none");
    } else {
      std::string message = "unknown option ";
      message += arg;
      message += see;
      return fail(failure, kExitUsage, message);
    }
  }
  if (out.help) return true;
  switch (out.command) {
    case Command::Render:
      if (positional.size() > 2) {
        return fail(failure, kExitUsage,
                    "unexpected argument \"" + positional[2] +
                        "\": render takes one INPUT and one OUTPUT (quote a path with spaces)" +
                        see);
      }
      if (positional.size() != 2) {
        return fail(failure, kExitUsage, "render needs INPUT and OUTPUT" + see);
      }
      r.input = positional[0];
      r.output = positional[1];
      if (r.frames && (r.start || r.end || r.step)) {
        return fail(failure, kExitUsage, "give --frames or --start/--end/--step, not both");
      }
      break;
    case Command::Demo:
      if (positional.size() > 1) return fail(failure, kExitUsage, "demo takes one DIR" + see);
      if (!positional.empty()) out.demoDir = positional[0];
      break;
    default:
      if (!positional.empty()) {
        return fail(failure, kExitUsage, "unexpected argument \"" + positional[0] + "\"" + see);
      }
  }
  return true;
}

std::string helpText(Command command) {
  switch (command) {
    case Command::Render: return std::string(kRenderHelp) + kExitCodes;
    case Command::Params: return std::string(kParamsHelp) + kExitCodes;
    case Command::About: return std::string(kAboutHelp) + kExitCodes;
    case Command::Demo: return std::string(kDemoHelp) + kExitCodes;
    default: return std::string(kOverview) + kExitCodes;
  }
}

std::string toolName() {
  return std::string("hazeloom ") + HZ_VERSION;
}

std::string versionText() {
  return toolName() + "\n";
}

}  // namespace hzcli
