// `hazeloom render`: the plan made from the command line (frames, files,
// controls, pixels) and its execution through the host, with decoding and
// encoding on their own threads overlapping the renders.
#pragma once

#include <string>
#include <vector>

#include "CliArgs.h"
#include "Exit.h"
#include "HZHost.h"
#include "ImageIO.h"
#include "Movie.h"
#include "Params.h"
#include "Progress.h"
#include "SequencePath.h"

namespace hzcli {

struct LayerBinding {
  int index = 0;  // the layer control
  std::string name;
  SequencePath path;
  std::shared_ptr<MovieReader> movie;  // when the path is a movie
};

struct RenderPlan {
  SequencePath input;
  SequencePath output;
  std::shared_ptr<MovieReader> inputMovie;  // when INPUT is a movie
  bool movieOutput = false;                 // OUTPUT is a movie: `movie`, `timing`
  MovieOutput movie;
  MovieTiming timing;
  std::vector<int> frames;    // to render, in order
  std::vector<int> existing;  // left alone by --skip-existing
  std::vector<LayerBinding> layers;
  int blurValue = 1;
  std::vector<std::pair<std::string, ControlValue>> values;  // shown name, value; in order
  int depth = 8;
  OutputFormat format;
  int downsample = 1;
  int64_t maxPixels = kDefaultMaxPixels;
  double pixelAspect = 1.0;
  bool draft = false;
  int jobs = 1;
  int threads = 1;          // of the host's pool and of the image codecs, the default resolved
  int64_t framePixels = 0;  // of the first input frame
  std::string inputFormat;  // OpenImageIO's name of the first input frame's format
  bool noClobber = false;
  bool skipBadFrames = false;
  int verbosity = 1;
  bool reportErrors = true;  // print each failed frame's message on stderr
  ProgressStyle progress = ProgressStyle::Lines;
  std::string pluginPath;
  // Settings that will have no effect, e.g. a control of another blur type.
  std::vector<std::string> warnings;
};

// Turns the command line into a plan: resolves controls and layers against
// the plug-in's controls, the frames (from the range or the files found), the
// depth and output type, and checks what can be checked before rendering
// (input of the first frame readable, --no-clobber). Sets the values on the
// host.
bool planRender(hzhost::Host& host, const ControlSet& controls, const RenderArgs& args,
                RenderPlan& plan, Failure& failure);

// The plan as `-n` prints it.
std::string describePlan(const RenderPlan& plan);

// What a run did, for -v and the bench.
struct RenderReport {
  int rendered = 0;
  std::vector<int> badFrames;  // with --skip-bad-frames
  std::string firstError;      // the first failed frame's message
  double wallMs = 0;
  double renderMs = 0;  // time inside the plug-in's pre-render and render calls, summed
  double decodeMs = 0;
  double encodeMs = 0;
};

// How a run is shaped: `jobs` frames rendered at once on `threads` CPUs,
// whether the input's and the output's codecs thread within one file, and the
// bytes of one frame in the render's world and of the machine's memory (0
// where unknown).
struct PipelineSize {
  int jobs = 1;
  int threads = 1;
  bool threadedDecode = false;
  bool threadedEncode = false;
  double worldFrameBytes = 0;
  double memoryBytes = 0;
  bool orderedEncode = false;  // one output takes every frame in order (a movie)
};

// The threads around the renders and the most frames they hold in memory.
struct PipelineShape {
  int decoders = 1;
  int encoders = 1;
  int frames = 0;
};
PipelineSize pipelineSize(const RenderPlan& plan);
PipelineShape pipelineShape(const PipelineSize& size);

// The memory a run takes, about, for frames of `pixels` in a world of `depth`
// bits: the frames in flight and the plug-in's buffers.
double estimatedBytes(int64_t pixels, int depth, const PipelineSize& size);

// One frame as the renders of a plan ask for it: `canvas` is the output frame
// at the downsample.
hzhost::RenderOptions frameOptions(const RenderPlan& plan, int frame, const hzhost::Rect& canvas);
// The rendered rectangle placed in the output frame; pixels the plug-in did not
// produce are transparent. Takes the storage of `rendered` where they coincide.
Image placeOnCanvas(hzhost::Image&& rendered, const hzhost::Rect& rect, const hzhost::Rect& canvas,
                    int depth);
// What a failed render says (not a thrown one).
std::string renderFailure(const hzhost::RenderResult& r);

// Renders the plan; returns the exit code (messages already printed).
int runRender(hzhost::Host& host, const RenderPlan& plan, RenderReport* report);

}  // namespace hzcli
