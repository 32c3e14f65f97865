/*
 * Turns the command line into a CliArgs, or into a Failure with a usage message. parseArgs first
 * settles the command, and for farm its sub-command, then registers just the options that command
 * has with a CLI11 parser. The parser merely splits words and stores texts; numbers, ranges and
 * choices are checked afterwards by toInt, toFrame, parseFrameRate and inline tests, and the
 * positional words come last. helpText and versionText supply the printed texts.
 */
#include "CliArgs.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace hzcli {

namespace {

// Appended by helpText to the overview and to the help of each command except farm.
const char* const kExitCodes =
    "Exit codes:\n"
    "  0    success\n"
    "  2    usage error (bad option, unknown control, value out of range)\n"
    "  3    the plug-in module or the image library could not be loaded or set up\n"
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
    "  farm submit|status|resubmit     render a sequence as a Slurm job array of chunks\n"
    "\n"
    "  hazeloom COMMAND --help         options of a command\n"
    "  hazeloom --version              version of this tool\n"
    "\n";

// Plain text, not read by the parser: an option, range or default changed in parseArgs has to be
// changed here by hand.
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
    "  --start N --end M --step S   the same as --frames N-MxS\n"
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
    "  --display-coords     points (Center) in the display window's pixels, not the\n"
    "                       data window's (they differ where a plate has overscan)\n"
    "  --layer NAME=PATH[:SELECT]   bind a layer control (Vector Map, Layer,\n"
    "                       Foreground Matte) to an image or a sequence; SELECT\n"
    "                       reads a part, a channel (depth.exr:Z) or a layer\n"
    "                       (beauty.exr:diffuse) of it\n"
    "\n"
    "Pixels:\n"
    "  --depth 8|16|32      the world depth (default: 8 for 8-bit files, else 32;\n"
    "                       16 is the host's 16-bit world, 0..32768)\n"
    "  -d TYPE              output file type: uint8, uint10, uint12 (DPX), uint16,\n"
    "                       half, float (default: the input's where the format\n"
    "                       holds it, else the world depth's; half for EXR at 32)\n"
    "  --compression NAME[:LEVEL]   the output's compression (EXR: none, rle, zips,\n"
    "                       zip, piz, pxr24, b44, b44a, dwaa, dwab; TIFF: none,\n"
    "                       lzw, zip, packbits; PNG: zip:LEVEL); default: the\n"
    "                       input's when the format is the same\n"
    "  --quality N          JPEG and WebP quality, 1..100 (higher is better); for\n"
    "                       movies see below\n"
    "  --all-channels       blur the input's other colour layers (diffuse.R/G/B...)\n"
    "                       too; other channels (Z, IDs) are written unchanged\n"
    "  --downsample N       render at 1/N resolution\n"
    "  --pixel-aspect R     pixel aspect ratio (default: the input file's, else 1)\n"
    "  --draft              low quality\n"
    "  --any-format         also read formats other than PNG, TIFF, EXR, JPEG, DPX,\n"
    "                       BMP, HDR, Targa and Netpbm (their readers are less proven)\n"
    "\n"
    "Movies (.mov, .mp4, .mkv, .mxf, ... through ffmpeg's libraries; frames\n"
    "numbered from 0):\n"
    "  --codec NAME         the video encoder (default: .mov ProRes 422 HQ, or\n"
    "                       4444 with alpha; .mp4 H.264; .mkv FFV1, lossless)\n"
    "  --crf N              constant rate factor of H.264 and its kin (default 18)\n"
    "  --quality N          the encoder's quantiser scale (lower is better)\n"
    "  --pix-fmt NAME       the encoded pixel format (yuv422p10le, ...)\n"
    "  --frame-rate R       frames a second of a movie made from stills (default\n"
    "                       24) or retiming a movie (default: its own timestamps)\n"
    "\n"
    "Running:\n"
    "  --threads N          threads of the host's pool (0 = every CPU this process may run on, "
    "default)\n"
    "  --jobs N             frames rendered at once (default 1); decoding and\n"
    "                       encoding always overlap rendering. One frame already\n"
    "                       renders on every core: more jobs help where reading\n"
    "                       and writing files set the pace, and each holds a few\n"
    "                       more frames in memory (a --jobs that cannot fit is\n"
    "                       refused)\n"
    "  --plugin PATH        the module (default: $HAZELOOM_PLUGIN, else the one\n"
    "                       beside this binary, else the build tree's)\n"
    "  --no-clobber         never replace an existing output (fails instead)\n"
    "  --skip-existing      leave frames whose output exists\n"
    "  --skip-existing=newer   leave only outputs newer than every input file of\n"
    "                       their frame (input, layers, a tracked blur's neighbours)\n"
    "  --skip-bad-frames    go on after a failed frame; list them at the end and\n"
    "                       exit non-zero\n"
    "  -n, --dry-run        print what would be rendered, render nothing\n"
    "  --progress bar|lines|none   default: a bar on a terminal, else one line per\n"
    "                       frame on stdout (PROGRESS: 37% frame 1037 -> out.1037.exr,\n"
    "                       FAILED: frame 1038: MESSAGE), in frame order\n"
    "  -q, --quiet          no progress, warnings only\n"
    "  -v, --verbose        per-frame details and timings\n"
    "\n"
    "PNG and TIFF are read and written with straight alpha, EXR premultiplied.\n"
    "The output keeps the input's channels (an output without alpha holds the\n"
    "colour over black; channels beyond RGBA and EXR parts are written through),\n"
    "each channel's type, data and display windows, pixel aspect, metadata and,\n"
    "in the same format, compression and header fields. A frame left unchanged\n"
    "is the input's samples bit for bit. Pixel values are not colour managed.\n"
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

// Shown without kExitCodes; its closing paragraph gives the codes of status, where 1 means
// unfinished.
const char* const kFarmHelp =
    "Usage: hazeloom farm submit INPUT OUTPUT [render options] [farm options]\n"
    "       hazeloom farm status DIR [--json]\n"
    "       hazeloom farm resubmit DIR [--dry-run] [--local N]\n"
    "\n"
    "Renders a sequence on a Slurm cluster as a job array, one task per chunk of\n"
    "frames. submit writes DIR/job.sh (every render option frozen into it, each\n"
    "argument quoted) and DIR/farm.json and runs sbatch --array=0-K; each task runs\n"
    "hazeloom render on its chunk with --skip-existing=newer --skip-bad-frames and\n"
    "logs to DIR/logs/. status tells frames done, failed (frame, task, log line),\n"
    "running and pending, from the outputs and squeue/sacct; resubmit submits the\n"
    "chunks with missing or failed frames again, with the same options.\n"
    "\n"
    "Example:\n"
    "  hazeloom farm submit shot.####.exr soft.####.exr --frames 1001-1300 \\\n"
    "      --chunk 10 --blur lens --set \"Blur Radius=12\" --partition render\n"
    "\n"
    "Farm options:\n"
    "  --chunk N            frames per task (default 10)\n"
    "  --farm-dir DIR       where the script, the record and the logs go\n"
    "                       (default ./hazeloom-farm/JOB_NAME)\n"
    "  --job-name NAME      the Slurm job name (default: from OUTPUT)\n"
    "  --partition P, --time T, --cpus-per-task N, --mem M   passed to sbatch\n"
    "  --sbatch-arg ARG     any other sbatch option, e.g. --sbatch-arg=--qos=high\n"
    "  --retries N          tries again a failed frame up to N times in its task\n"
    "  --max-running N      at most N tasks at once (sbatch --array=...%N)\n"
    "  --local N            run the chunks here, N worker processes, same script\n"
    "  -n, --dry-run        print the script and the array, submit nothing\n"
    "  --json               status as JSON\n"
    "\n"
    "status exits 0 when every frame is done, 1 while frames are running or\n"
    "pending, 4 when frames failed. No sbatch on the PATH is an error (exit 2):\n"
    "use --local N or --dry-run.\n"
    "\n";

// An option's value as given, before it is checked.
using Text = std::optional<std::string>;

// Exact, case-sensitive match, used both for the command word and for the topic after help. Help
// and Version are handled by parseArgs itself, so they are not names here.
std::optional<Command> commandNamed(const std::string& name) {
  if (name == "render") return Command::Render;
  if (name == "params") return Command::Params;
  if (name == "about") return Command::About;
  if (name == "demo") return Command::Demo;
  if (name == "farm") return Command::Farm;
  return std::nullopt;
}

// Edits (insertions, deletions, substitutions) between two words.
size_t editDistance(const std::string& a, const std::string& b) {
  // A single row of the edit-distance table is kept: after pass i, row[j] is the distance between
  // the first i letters of a and the first j of b. It starts as the cost of building b's prefix
  // from nothing, which is j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Saves the previous pass's value at j - 1, which the updates in this pass overwrite.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The three candidates are dropping a letter of a, inserting one of b, and replacing one,
      // where the comparison adds 1 if the letters differ and 0 if they match. \"--frame\" against
      // \"--frames\" ends at 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "24", "23.976" or "24000/1001": a rate above 0 and at most 1000 frames a
// second, as a ratio (decimals with a denominator of 1000, or 1001 for the
// NTSC rates they name).
bool parseFrameRate(const std::string& text, std::optional<std::pair<int, int>>& out,
                    Failure& failure) {
  constexpr double kMostRate = 1000;
  const std::string bad = "--frame-rate: \"" + text +
                          "\" is not a rate above 0 and at most 1000 (24, 23.976, 24000/1001)";
  // A slash selects the exact ratio form, where both sides must be whole numbers; without one the
  // text is read as a decimal.
  const size_t slash = text.find('/');
  if (slash != std::string::npos) {
    int num = 0, den = 0;
    const char* end = text.data() + text.size();
    auto a = std::from_chars(text.data(), text.data() + slash, num);
    auto b = std::from_chars(text.data() + slash + 1, end, den);
    // Both numbers must use up their side of the slash, so \"24/\" and \"24/1x\" are refused.
    // kMostRate is a double, so its product with den cannot overflow an int.
    if (a.ec != std::errc() || a.ptr != text.data() + slash || b.ec != std::errc() ||
        b.ptr != end || num <= 0 || den <= 0 || num > kMostRate * den)
      return fail(failure, kExitUsage, bad);
    out = std::make_pair(num, den);
    return true;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Written as !(v > 0) so that a NaN, which from_chars can read, is refused too; infinity fails
  // the upper limit.
  if (ec != std::errc() || ptr != text.data() + text.size() || !(v > 0) || v > kMostRate)
    return fail(failure, kExitUsage, bad);
  constexpr int kNtsc = 1001, kMilli = 1000;
  // An NTSC rate times 1.001 lands almost on a whole number: 23.976 gives 23.999976, so the result
  // is 24000/1001, while 24 gives 24.024 and stays 24000/1000. The second test keeps whole rates
  // out of this case: 1000 would give exactly 1001.
  const double ntsc = v * kNtsc / kMilli;
  if (std::fabs(ntsc - std::round(ntsc)) < 1e-3 && std::fabs(v - std::round(v)) > 1e-6) {
    out = std::make_pair(static_cast<int>(std::round(ntsc)) * kMilli, kNtsc);
  } else {
    // Keeps three decimals and does not reduce the ratio: 12.5 becomes 12500/1000.
    out = std::make_pair(static_cast<int>(std::lround(v * kMilli)), kMilli);
  }
  return true;
}

// The command's long option closest to a misspelt one, when it is close.
std::string nearestOption(const CLI::App& app, const std::string& word) {
  // Starting one above the limit means a name must be within two edits to be suggested; otherwise
  // the result stays empty and the caller leaves the hint out. On a tie the option registered
  // first wins, since the comparison is strict.
  constexpr size_t kMostEdits = 2;
  std::string best;
  size_t bestDistance = kMostEdits + 1;
  for (const CLI::Option* o : app.get_options()) {
    // get_lnames gives long names without their dashes, so these are put back before comparing.
    // Short options such as -d are never suggested.
    for (const std::string& name : o->get_lnames()) {
      const size_t d = editDistance(word, "--" + name);
      if (d < bestDistance) {
        bestDistance = d;
        best = "--" + name;
      }
    }
  }
  return best;
}

template <class Int>
bool toInt(const std::string& option, const std::string& text, Int lo, Int hi, Int& out,
           Failure& failure) {
  // The whole text must be a number: from_chars skips no spaces and takes no plus sign, so \" 12\"
  // and \"+12\" fail at once, and \"12px\" fails because the end is not reached. Numbers too big
  // for Int come back as an error code. out is written on success alone, so a caller's default
  // survives a failure.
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
  // Goes through a plain int because toInt cannot write into an optional; out stays unset on
  // failure. Negative frames are accepted, down to minus one billion.
  int v = 0;
  if (!toInt(option, text, -1'000'000'000, 1'000'000'000, v, failure)) return false;
  out = v;
  return true;
}

}  // namespace

// Returns false at the first problem found, with failure describing it; out may be partly filled
// by then and should not be used. On true, check out.help before the other fields: with help asked
// for, the values have not been checked and required words may be absent.
bool parseArgs(int argc, const char* const* argv, CliArgs& out, Failure& failure) {
  out = CliArgs{};
  // A bare call asks for the general help and is not an error.
  if (argc < 2) {
    out.command = Command::Help;
    return true;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    out.command = Command::Help;
    // A topic selects that command with help set, the same outcome as putting --help after the
    // command. Words after the topic are ignored.
    if (argc > 2) {
      const std::string topic = argv[2];
      out.help = true;
      const std::optional<Command> c = commandNamed(topic);
      if (!c)
        return fail(failure, kExitUsage, "no command \"" + topic + "\" (see hazeloom --help)");
      out.command = *c;
    }
    return true;
  }
  if (cmd == "--version" || cmd == "-V") {
    out.command = Command::Version;
    return true;
  }
  const std::optional<Command> c = commandNamed(cmd);
  if (!c) return fail(failure, kExitUsage, "unknown command \"" + cmd + "\" (see hazeloom --help)");
  out.command = *c;

  RenderArgs& r = out.render;
  FarmArgs& farm = out.farm;
  // Ends the messages with a pointer to the help of the command in use.
  const std::string see = " (see hazeloom " + cmd + " --help)";
  const bool isFarm = out.command == Command::Farm;
  // The farm sub-command is taken by position from argv[2], so farm options start at word 3 and
  // those of other commands at word 2.
  int first = 2;  // the first word of the options
  if (isFarm) {
    const std::string sub = argc > 2 ? argv[2] : "";
    // Has to come before the sub-command is matched, or --help in that place would be reported as
    // an unknown sub-command.
    if (sub.empty() || sub == "--help" || sub == "-h") {
      out.help = true;
      return true;
    }
    if (sub == "submit") {
      farm.command = FarmCommand::Submit;
    } else if (sub == "status") {
      farm.command = FarmCommand::Status;
    } else if (sub == "resubmit") {
      farm.command = FarmCommand::Resubmit;
    } else {
      return fail(failure, kExitUsage,
                  "farm: \"" + sub + "\" is not submit, status or resubmit" + see);
    }
    first = 3;
  }
  // farm submit takes the render options as well, so it counts as a render from here on. These
  // flags decide both which options are registered and which values are checked later, so the two
  // places must agree.
  const bool isSubmit = isFarm && farm.command == FarmCommand::Submit;
  const bool isRender = out.command == Command::Render || isSubmit;
  const std::string cmdName = isSubmit ? "farm submit" : cmd;
  const bool isDemo = out.command == Command::Demo;
  const bool isParams = out.command == Command::Params;

  // The library splits the words (--opt=value, combined short flags such as
  // -nq, --); the values are checked below, with this tool's messages.
  CLI::App app(cmd);
  // Called without a name this removes CLI11's built-in help flag, which would leave parse by an
  // exception. The plain -h,--help flag added below just sets out.help.
  app.set_help_flag();
  // Unknown words are collected in app.remaining() instead of raising an error, which lets the
  // loop after parsing suggest a near name.
  app.allow_extras(true);
  // Applies to options added after this line, so it must stay ahead of them. A repeated option
  // then keeps its last value: --jobs 2 --jobs 4 gives 4.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // An empty optional means the option was not given. Options the current command does not
  // register stay empty too, so their checks are skipped without asking for the command again.
  Text frames, start, end, step, blur, depth, type, downsample, pixelAspect, threads, jobs,
      maxPixels, progress, plugin, compression, crf, quality, frameRate, skipExisting, chunk,
      retries, local, maxRunning;
  std::vector<std::string> positional, sbatchArgs;
  // The callback runs inside app.parse and writes through the reference, so into must outlive the
  // parse; the locals above do.
  auto text = [&app](const char* names, Text& into) {
    app.add_option_function<std::string>(names, [&into](const std::string& v) { into = v; });
  };
  // For options that may be repeated: TakeAll overrides the TakeLast default and keeps the values
  // in order. Without allow_extra_args(false) the vector would also swallow the words that follow,
  // so in \"--set A=1 in.png\" the input would be lost to --set.
  auto many = [&app](const char* names, std::vector<std::string>& into) {
    app.add_option(names, into)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  app.add_flag("-h,--help", out.help);
  text("--plugin", plugin);
  if (isRender || isDemo) {
    text("--threads", threads);
    text("--jobs", jobs);
    // Two flags share one level, 0 for quiet and 2 for verbose; with neither, the default in
    // CliArgs stands.
    app.add_flag_callback("-q,--quiet", [&] { out.verbosity = 0; });
    app.add_flag_callback("-v,--verbose", [&] { out.verbosity = 2; });
  }
  if (isParams) {
    text("--blur", blur);
    app.add_flag("--json", out.json);
  }
  if (isRender) {
    text("--frames", frames);
    text("--start", start);
    text("--end", end);
    text("--step", step);
    text("--blur", blur);
    // These two lists are filled in RenderArgs directly and have their form checked after parsing.
    many("--set", r.sets);
    many("--layer", r.layers);
    text("--depth", depth);
    text("-d", type);
    text("--compression", compression);
    app.add_flag("--all-channels", r.allChannels);
    app.add_flag("--display-coords", r.displayCoords);
    text("--downsample", downsample);
    text("--pixel-aspect", pixelAspect);
    text("--max-pixels", maxPixels);
    text("--progress", progress);
    // The encoder and pixel format names are stored as typed; nothing later in this function
    // checks them.
    app.add_option("--codec", r.codec);
    app.add_option("--pix-fmt", r.pixFmt);
    text("--crf", crf);
    text("--quality", quality);
    text("--frame-rate", frameRate);
    app.add_flag("--draft", r.draft);
    app.add_flag("--no-clobber", r.noClobber);
    // The braces give the value a bare flag stands for, so --skip-existing yields \"exists\" and
    // --skip-existing=newer yields \"newer\". Being a flag it takes a value through = alone: a
    // separate word newer would count as a positional argument.
    app.add_flag("--skip-existing{exists}", skipExisting);
    app.add_flag("--skip-bad-frames", r.skipBadFrames);
    app.add_flag("-n,--dry-run", r.dryRun);
    app.add_flag("--any-format", r.anyFormat);
  }
  if (isFarm) {
    if (isSubmit) {
      text("--chunk", chunk);
      app.add_option_function<std::string>("--farm-dir",
                                           [&farm](const std::string& v) { farm.dir = v; });
      app.add_option_function<std::string>("--job-name",
                                           [&farm](const std::string& v) { farm.jobName = v; });
      text("--retries", retries);
      text("--max-running", maxRunning);
      // Each value becomes a single sbatch word, e.g. \"--partition=render\". name is captured by
      // value because the callbacks run after this loop has ended; it points to a string literal,
      // which lives on.
      for (const char* name : {"--partition", "--time", "--cpus-per-task", "--mem"}) {
        app.add_option_function<std::string>(name, [&farm, name](const std::string& v) {
          farm.sbatch.push_back(std::string(name) + "=" + v);
        });
      }
      // Gathered apart and appended after parsing, so these follow the named options in
      // farm.sbatch.
      many("--sbatch-arg", sbatchArgs);
    } else {
      app.add_flag("--json", farm.json);
    }
    if (farm.command != FarmCommand::Status) {
      text("--local", local);
      // submit has already registered -n,--dry-run with the render options, and CLI11 throws when
      // a name is added twice.
      if (!isSubmit) app.add_flag("-n,--dry-run", r.dryRun);
    }
  }
  // A positional option without dashes: it collects INPUT, OUTPUT or DIR, and the count is checked
  // per command at the end.
  app.add_option("arguments", positional);
  std::vector<std::string> words(argv + first, argv + argc);
  // The parse overload taking a vector consumes words from the back, so they must be handed over
  // in reverse.
  std::reverse(words.begin(), words.end());
  try {
    app.parse(words);
  } catch (const CLI::ParseError& e) {
    // "--frames: 1 required TEXT missing": the option is named before the colon.
    const std::string what = e.what();
    // Turns the library's text into this tool's: the sample above becomes \"--frames needs a
    // value\" plus the help pointer. Without a colon, find gives npos and substr keeps the whole
    // text.
    return fail(failure, kExitUsage, what.substr(0, what.find(':')) + " needs a value" + see);
  }
  for (const std::string& extra : app.remaining()) {
    // The separator itself carries no value and is not an argument.
    if (extra == "--") continue;
    // A lone \"-\" is too short to be an option and passes on as a positional word.
    if (extra.size() > 1 && extra[0] == '-') {
      // Cuts off an attached value so it neither counts as edits nor shows in the message:
      // \"--blurr=lens\" is looked up as \"--blurr\", one edit from --blur.
      const std::string name = extra.substr(0, extra.find('='));
      const std::string near = nearestOption(app, name);
      // Two wordings: \"unknown option --blurr\" for render and farm submit, \"--depth is not an
      // option of about\" for the rest.
      std::string message = isRender ? "unknown option " : "";
      message += name;
      if (!isRender) message += " is not an option of " + cmd;
      if (!near.empty()) message += "; did you mean " + near + "?";
      message += see;
      return fail(failure, kExitUsage, message);
    }
    positional.push_back(extra);
  }
  // Returns before the value checks, so --help works without INPUT and OUTPUT and even beside a
  // bad number. Unknown options have already been refused above.
  if (out.help) return true;

  // Stored in both structures; an empty string means no --plugin was given.
  out.plugin = r.plugin = plugin.value_or("");
  // Zero threads is a valid request, meaning every CPU according to the help, whereas jobs start
  // at 1.
  if (threads && !toInt("--threads", *threads, 0, 1024, out.threads, failure)) return false;
  if (jobs && !toInt("--jobs", *jobs, 1, 64, out.jobs, failure)) return false;
  // RenderArgs carries its own copy of the shared settings, so this must follow the two checks
  // above; without the options it copies the defaults.
  r.threads = out.threads;
  r.jobs = out.jobs;
  r.verbosity = out.verbosity;
  if (isParams) out.blur = blur;
  if (isFarm) {
    farm.sbatch.insert(farm.sbatch.end(), sbatchArgs.begin(), sbatchArgs.end());
    // -n is bound to r.dryRun for both submit and resubmit, so the farm's own field is filled from
    // there.
    farm.dryRun = r.dryRun;
    if (chunk && !toInt("--chunk", *chunk, 1, 1'000'000, farm.chunk, failure)) return false;
    if (retries && !toInt("--retries", *retries, 0, 100, farm.retries, failure)) return false;
    if (local && !toInt("--local", *local, 1, 1024, farm.local, failure)) return false;
    if (maxRunning && !toInt("--max-running", *maxRunning, 1, 100'000, farm.maxRunning, failure))
      return false;
  }
  if (isRender) {
    r.frames = frames;
    // Kept as text: whether such a blur type exists is not decided here.
    r.blur = blur;
    if (start && !toFrame("--start", *start, r.start, failure)) return false;
    if (end && !toFrame("--end", *end, r.end, failure)) return false;
    // Steps start at 1, so a negative step is refused; a reversed range is written in --frames, as
    // 100-1.
    if (step) {
      int v = 0;
      if (!toInt("--step", *step, 1, 1'000'000'000, v, failure)) return false;
      r.step = v;
    }
    // Looks for the = alone; names and values stay as typed, in the order given.
    for (const std::string& v : r.sets) {
      if (v.find('=') == std::string::npos) {
        return fail(failure, kExitUsage, "--set \"" + v + "\": use NAME=VALUE");
      }
    }
    for (const std::string& v : r.layers) {
      // The order matters: an empty string has no = and stops at the first test, so back() is
      // never called on it. A trailing = is refused because it leaves no path.
      if (v.find('=') == std::string::npos || v.back() == '=') {
        return fail(failure, kExitUsage, "--layer \"" + v + "\": use NAME=PATH");
      }
    }
    if (depth) {
      // Comparing text rather than numbers refuses spellings such as \"08\", and leaves std::stoi
      // below nothing it could throw on.
      if (*depth != "8" && *depth != "16" && *depth != "32") {
        return fail(failure, kExitUsage, "--depth: \"" + *depth + "\" is not 8, 16 or 32");
      }
      r.depth = std::stoi(*depth);
    }
    if (type) {
      r.type = parseFileType(*type);
      if (!r.type) {
        return fail(failure, kExitUsage, "-d: \"" + *type + "\" is not " + fileTypeList());
      }
    }
    if (compression) {
      const std::string& v = *compression;
      // The level is parsed merely to check it; r.compression keeps the whole text, such as
      // \"dwaa:45\". \":45\" fails for its missing name and \"dwaa:\" for its empty level, while a
      // name without a colon passes as it is.
      const size_t colon = v.find(':');
      int level = 0;
      if (v.empty() || colon == 0 ||
          (colon != std::string::npos &&
           !toInt("--compression level", v.substr(colon + 1), 0, 1000, level, failure)))
        return fail(failure, kExitUsage,
                    "--compression: \"" + v + "\" is not NAME or NAME:LEVEL (e.g. zip, dwaa:45)");
      r.compression = v;
    }
    if (downsample && !toInt("--downsample", *downsample, 1, 256, r.downsample, failure))
      return false;
    // Int is named explicitly because the int 1 and the 64-bit upper limit would deduce different
    // types. That limit is 2 to the 40th, 1,099,511,627,776 pixels.
    if (maxPixels &&
        !toInt<int64_t>("--max-pixels", *maxPixels, 1, int64_t{1} << 40, r.maxPixels, failure))
      return false;
    // --quality serves both stills and movies, whose scales differ, so just the wide range 1..1024
    // is enforced here, whatever the output is.
    constexpr int kMostCrf = 63, kMostQuality = 1024;
    if (crf) {
      int v = 0;
      if (!toInt("--crf", *crf, 0, kMostCrf, v, failure)) return false;
      r.crf = v;
    }
    if (quality) {
      int v = 0;
      if (!toInt("--quality", *quality, 1, kMostQuality, v, failure)) return false;
      r.quality = v;
    }
    if (frameRate && !parseFrameRate(*frameRate, r.frameRate, failure)) return false;
    if (pixelAspect) {
      const std::string& v = *pixelAspect;
      double a = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), a);
      // The text must be consumed to its end before validPixelAspect judges the number, so \"2:1\"
      // is refused instead of being read as 2.
      if (ec != std::errc() || ptr != v.data() + v.size() || !validPixelAspect(a)) {
        return fail(
            failure, kExitUsage,
            "--pixel-aspect: \"" + v + "\" is not a ratio above 0 and at most 100 (e.g. 2 or 0.9)");
      }
      r.pixelAspect = a;
    }
    // A bare flag arrives here as \"exists\", so an unset optional alone means that existing
    // outputs are not skipped.
    if (skipExisting) {
      if (*skipExisting == "exists")
        r.skipExisting = SkipExisting::Exists;
      else if (*skipExisting == "newer")
        r.skipExisting = SkipExisting::Newer;
      else
        return fail(
            failure, kExitUsage,
            "--skip-existing=" + *skipExisting + ": give --skip-existing or --skip-existing=newer");
    }
    if (progress) {
      if (*progress == "bar")
        r.progress = ProgressStyle::Bar;
      else if (*progress == "lines")
        r.progress = ProgressStyle::Lines;
      else if (*progress == "none")
        r.progress = ProgressStyle::None;
      else
        return fail(failure, kExitUsage,
                    "--progress: \"" + *progress + "\" is not bar, lines or none");
    }
  }
  // status and resubmit need exactly one DIR and are finished here. argv[2] is present, since a
  // missing sub-command returned with help earlier.
  if (isFarm && !isSubmit) {
    if (positional.size() != 1) {
      return fail(failure, kExitUsage, "farm " + std::string(argv[2]) + " takes one DIR" + see);
    }
    farm.dir = positional[0];
    return true;
  }
  // A farm command that gets this far is submit, so it shares the render case.
  switch (out.command) {
    case Command::Farm:
    case Command::Render:
      // Tested ahead of the general count so the message can name the surplus word: an unquoted
      // \"my shot.png\" followed by out.png reports out.png and hints at quoting.
      if (positional.size() > 2) {
        return fail(failure, kExitUsage,
                    "unexpected argument \"" + positional[2] + "\": " + cmdName +
                        " takes one INPUT and one OUTPUT (quote a path with spaces)" + see);
      }
      if (positional.size() != 2) {
        return fail(failure, kExitUsage, cmdName + " needs INPUT and OUTPUT" + see);
      }
      r.input = positional[0];
      r.output = positional[1];
      // The two ways to give a range exclude each other, even if they name the same frames.
      if (r.frames && (r.start || r.end || r.step)) {
        return fail(failure, kExitUsage, "give --frames or --start/--end/--step, not both");
      }
      break;
    case Command::Demo:
      if (positional.size() > 1) return fail(failure, kExitUsage, "demo takes one DIR" + see);
      // Without a word the default directory in CliArgs stays.
      if (!positional.empty()) out.demoDir = positional[0];
      break;
    // In practice params and about, which take no words; Help and Version returned near the top.
    default:
      if (!positional.empty()) {
        return fail(failure, kExitUsage, "unexpected argument \"" + positional[0] + "\"" + see);
      }
  }
  return true;
}

// Builds the text without printing it. The default case answers Help and Version with the general
// overview.
std::string helpText(Command command) {
  switch (command) {
    case Command::Render: return std::string(kRenderHelp) + kExitCodes;
    case Command::Params: return std::string(kParamsHelp) + kExitCodes;
    case Command::About: return std::string(kAboutHelp) + kExitCodes;
    case Command::Demo: return std::string(kDemoHelp) + kExitCodes;
    case Command::Farm: return kFarmHelp;
    default: return std::string(kOverview) + kExitCodes;
  }
}

std::string toolName() {
  // The prefix becomes a std::string first, because + cannot join two character pointers.
  return std::string("hazeloom ") + HZ_VERSION;
}

// toolName with a line end, ready to print; toolName itself stays usable inside a longer line.
std::string versionText() {
  return toolName() + "\n";
}

}  // namespace hzcli
