/*
 * Builds a folder of sample pictures, renders them with a table of blur settings and gathers the
 * results on one contact sheet. The inputs are drawn in memory and written to disk first, because
 * the renders read them through the same planning and rendering calls as ordinary files. Each
 * table row then gets its own plug-in instance, and its output file is read back to become a tile.
 * A row the plug-in cannot render is left out, while an I/O failure or an interruption ends the
 * run.
 */
#include "Demo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "BitmapFont.h"
#include "ContactSheet.h"
#include "Interrupt.h"
#include "Params.h"
#include "Plugin.h"
#include "Render.h"

namespace hzcli {

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 225;
constexpr int kSequenceFirst = 1;
constexpr int kSequenceLast = 7;
constexpr int kTrackedFrame = 4;
constexpr int kSheetColumns = 3;

// A float RGBA picture being drawn.
struct Canvas {
  int w, h;
  std::vector<float> px;
  // Starts fully transparent black. `set` writes colour alone, so a scene has to store alpha
  // itself through `at`.
  Canvas(int width, int height)
      : w(width), h(height), px(static_cast<size_t>(width) * height * 4, 0.0f) {}
  // No bounds check here, unlike `set`, which drops points outside the canvas; callers loop within
  // `w` and `h`.
  float* at(int x, int y) { return &px[(static_cast<size_t>(y) * w + x) * 4]; }
  void set(int x, int y, float r, float g, float b) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    float* p = at(x, y);
    p[0] = r, p[1] = g, p[2] = b;
  }
  Image image() const {
    Image img = Image::make(w, h, 32);
    std::copy(px.begin(), px.end(), reinterpret_cast<float*>(img.bytes.data()));
    return img;
  }
};

// Deterministic pseudo-random numbers (a fixed LCG, not the library's).
struct Lcg {
  uint32_t s;
  float next() {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. Dropping the low 8
    // bits leaves 24, which a float holds exactly, so the result is at least 0 and stays below 1.
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f;
  }
};

// A stateless hash of a cell: the same coordinates give the same value in whatever order they are
// asked for, which keeps the sequence's background still from frame to frame. Unlike `Lcg`, the
// range includes 1.
float hash2(int x, int y) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<float>((h ^ (h >> 16)) & 0xFFFF) / 65535.0f;
}

// One render of the demo and one tile of the sheet. The strings in `sets` have the NAME=VALUE form
// of the command line, and runDemo splits them at the '=', so each needs one.
struct Entry {
  const char* blur;     // --blur
  const char* variant;  // added to the title
  const char* file;     // output name, without extension
  std::vector<std::string> sets;
  bool vectorMap;  // binds the generated map to "Vector Map"
  bool tracked;    // renders the moving sequence
  bool depthMap;   // binds the generated depth map to the Blur Map's "Layer"
};

// Settings that show each blur type off on the sample.
const std::vector<Entry>& entries() {
  // The order here is the order of the renders and of the tiles after the original.
  static const std::vector<Entry> list = {
      {"vector", "natural", "vector-natural", {"Amount=20"}, false, false, false},
      {"vector",
       "direction center",
       "vector-direction-center",
       {"Type=Direction Center", "Amount=30"},
       true,
       false,
       false},
      {"gaussian", "", "gaussian", {"Blurriness=12"}, false, false, false},
      {"lens",
       "hexagonal bokeh",
       "lens",
       {"Blur Radius=12", "Shape=Hexagon", "Diffraction Fringe=300", "Gain=1"},
       false,
       false,
       false},
      {"lens",
       "depth map",
       "lens-depth",
       {"Blur Radius=14", "Shape=Octagon", "Blur Focal Distance=0.5"},
       false,
       false,
       true},
      {"box", "", "box", {"Blur Radius=6", "Iterations=3"}, false, false, false},
      {"radial", "spin", "radial-spin", {"Amount=30", "Type=Spin"}, false, false, false},
      {"radial", "zoom", "radial-zoom", {"Amount=25", "Type=Zoom"}, false, false, false},
      {"motion",
       "directional",
       "motion-directional",
       {"Motion Blur Type=Directional Blur", "Direction=30", "Blur Length=30"},
       false,
       false,
       false},
      {"motion",
       "tracked",
       "motion-tracked",
       {"Motion Blur Type=Tracked Motion Blur", "Blur Amount=1"},
       false,
       true,
       false},
      {"motion",
       "motion vectors",
       "motion-vectors",
       {"Motion Blur Type=Tracked Motion Blur", "Output=Motion Vectors", "Max Displacement=8"},
       false,
       true,
       false},
  };
  return list;
}

// A smooth lightness field for "Vector Map": Direction Center reads it as angles.
Image vectorMap(int width, int height) {
  Canvas c(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The two waves swing by 0.25 each around 0.5, so the sum stays within 0 to 1 and the
      // integer PNG it is written to clips nothing.
      const float v = 0.5f + 0.25f * std::sin(x / 23.0f) + 0.25f * std::cos(y / 17.0f + x / 41.0f);
      float* p = c.at(x, y);
      p[0] = p[1] = p[2] = v;
      p[3] = 1.0f;
    }
  }
  return c.image();
}

// Depth for the rack focus: far (1) at the top to near (0) at the bottom, and
// the shapes in the middle of the sample at the focal depth 0.5, so they stay
// sharp while what lies in front of and behind them blurs.
Image depthMap(int width, int height) {
  Canvas c(width, height);
  const float sx = width / 400.0f, sy = height / 225.0f;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float u = x / sx, v = y / sy;
      // These bounds enclose the rectangle and the disc of demoScene, in its 400 by 225 layout
      // units; move them together. Elsewhere depth falls with the row: v = 45 gives 1 - 45/225 =
      // 0.8.
      const bool shapes = u >= 160 && u < 330 && v >= 30 && v < 110;
      const float d = shapes ? 0.5f : 1.0f - v / 225.0f;
      float* p = c.at(x, y);
      p[0] = p[1] = p[2] = d;
      p[3] = 1.0f;
    }
  }
  return c.image();
}

// For progress and skipped rows, silent at verbosity 0. Errors that end the demo are printed
// directly instead, so they appear even then.
void say(int verbosity, const std::string& text) {
  if (verbosity > 0) std::fprintf(messageStream(), "hazeloom: %s\n", text.c_str());
}

}  // namespace

Image demoScene(int width, int height) {
  // Painted back to front: gradient, shapes, highlights, and alpha last. Positions are given in a
  // 400 by 225 layout and scaled by `sx` and `sy`.
  Canvas c(width, height);
  const float sx = width / 400.0f, sy = height / 225.0f;
  for (int y = 0; y < height; ++y) {
    // The max avoids dividing by zero for an image one row high.
    const float t = static_cast<float>(y) / std::max(1, height - 1);
    for (int x = 0; x < width; ++x) {
      float* p = c.at(x, y);
      p[0] = 0.05f + 0.55f * t;
      p[1] = 0.08f + 0.27f * t;
      p[2] = 0.22f - 0.02f * t;
      p[3] = 1.0f;
    }
  }
  // Takes layout coordinates, right and bottom edges excluded, but hands `f` real pixel
  // coordinates. Patterns computed from x and y therefore keep their pixel width at any image
  // size, while shapes must divide by `sx` and `sy` first.
  auto box = [&](int x0, int y0, int x1, int y1, auto f) {
    for (int y = static_cast<int>(y0 * sy); y < static_cast<int>(y1 * sy); ++y) {
      for (int x = static_cast<int>(x0 * sx); x < static_cast<int>(x1 * sx); ++x) f(x, y);
    }
  };
  // Fine detail: two-pixel stripes, a three-pixel checkerboard, lettering.
  box(16, 16, 136, 76, [&](int x, int y) {
    const float v = (x / 2) % 2 ? 0.9f : 0.1f;
    c.set(x, y, v, v, v);
  });
  box(16, 84, 136, 144, [&](int x, int y) {
    const float v = ((x / 3) + (y / 3)) % 2 ? 0.85f : 0.15f;
    c.set(x, y, v, 0.5f * v, 0.2f + 0.6f * v);
  });
  drawText("HAZELOOM", static_cast<int>(16 * sx), static_cast<int>(156 * sy), 2,
           [&](int x, int y) { c.set(x, y, 1.0f, 1.0f, 1.0f); });
  drawText("fine detail 0123456789", static_cast<int>(16 * sx), static_cast<int>(180 * sy), 1,
           [&](int x, int y) { c.set(x, y, 0.9f, 0.9f, 0.6f); });
  // Hard edges: a rectangle, a disc, a triangle.
  box(160, 30, 230, 110, [&](int x, int y) { c.set(x, y, 0.85f, 0.12f, 0.1f); });
  box(250, 30, 330, 110, [&](int x, int y) {
    const float dx = x / sx - 290.0f, dy = y / sy - 70.0f;
    if (dx * dx + dy * dy <= 38.0f * 38.0f) c.set(x, y, 0.15f, 0.75f, 0.25f);
  });
  box(160, 125, 270, 210, [&](int x, int y) {
    // y grows downwards, so the inside lies below both slanted edges and above the base. At u =
    // 170 the left edge asks for v >= 130 + 75 = 205, which is just the base corner.
    const float u = x / sx, v = y / sy;
    // Inside the triangle (170,205) (215,130) (265,205).
    if (v <= 205.0f && (v - 130.0f) >= -(u - 215.0f) * 75.0f / 45.0f &&
        (v - 130.0f) >= (u - 215.0f) * 75.0f / 50.0f) {
      c.set(x, y, 0.95f, 0.8f, 0.1f);
    }
  });
  // Small highlights far above 1.0, where a lens blur turns them into bokeh.
  Lcg rng{20261218u};
  // Every highlight takes four numbers from `rng` in a fixed order: x, y, gain, size. Adding,
  // removing or swapping a draw changes the highlights after it. The size is one pixel or a 3 by 3
  // block, and the gain runs from 6 to below 16.
  for (int i = 0; i < 36; ++i) {
    const int hx = static_cast<int>((150 + rng.next() * 240) * sx);
    const int hy = static_cast<int>((120 + rng.next() * 100) * sy);
    const float gain = 6.0f + rng.next() * 10.0f;
    const int r = rng.next() < 0.5f ? 0 : 1;
    for (int dy = -r; dy <= r; ++dy) {
      for (int dx = -r; dx <= r; ++dx) c.set(hx + dx, hy + dy, gain, gain * 0.9f, gain * 0.7f);
    }
  }
  // Alpha: a transparent hole and an edge fading out.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float u = x / sx, v = y / sy;
      float a = 1.0f;
      // The hole is tested first because it reaches to u = 378, into the fading strip. Its colour
      // stays in place under zero alpha. In the strip, u = 380 gives 1 - 0.7 * 20 / 40 = 0.65.
      if ((u - 352.0f) * (u - 352.0f) + (v - 62.0f) * (v - 62.0f) <= 26.0f * 26.0f)
        a = 0.0f;
      else if (u > 360.0f)
        a = 1.0f - 0.7f * (u - 360.0f) / 40.0f;
      c.at(x, y)[3] = a;
    }
  }
  return c.image();
}

Image demoSequenceFrame(int frame, int width, int height) {
  Canvas c(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The background depends on x and y but not on `frame`, so the disc is the one thing that
      // moves between frames.
      const float n = hash2(x / 10, y / 10);
      const float line = (x % 20 == 0 || y % 20 == 0) ? 0.15f : 0.0f;
      float* p = c.at(x, y);
      p[0] = 0.2f + 0.4f * n + line;
      p[1] = 0.25f + 0.3f * n + line;
      p[2] = 0.3f + 0.2f * hash2(x / 5 + 7, y / 5) + line;
      p[3] = 1.0f;
    }
  }
  // At width 400 the disc advances 20 pixels a frame: its centre is at 80 in frame 1, 140 in frame
  // 4 and 200 in frame 7. The radius scales with the width in both directions, so it stays round.
  const float cx = (60.0f + frame * 20.0f) * width / 400.0f;
  const float cy = height * 0.5f;
  const float r = 22.0f * width / 400.0f;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy > r * r) continue;
      const bool stripe = std::fabs(dy) < r * 0.18f;
      if (stripe)
        c.set(x, y, 0.1f, 0.1f, 0.15f);
      else
        c.set(x, y, 1.0f, 0.85f, 0.3f);
    }
  }
  return c.image();
}

int runDemo(const DemoOptions& options) {
  namespace fs = std::filesystem;
  const fs::path dir(options.dir);
  std::error_code ec;
  // Creates the parent folders as well, `dir` included. Folders that already exist are no error,
  // so the demo can run again in the same place.
  fs::create_directories(dir / "sequence", ec);
  if (ec) {
    std::fprintf(messageStream(), "hazeloom: cannot create %s: %s\n", options.dir.c_str(),
                 ec.message().c_str());
    return kExitIO;
  }
  Failure failure;
  auto ioFail = [&](const Failure& f) {
    std::fprintf(messageStream(), "hazeloom: %s\n", f.message.c_str());
    return f.code;
  };

  // The sample files the renders read, written as any user's files would be.
  const std::string sample = (dir / "sample.exr").string();
  const std::string map = (dir / "vector-map.png").string();
  const std::string depth = (dir / "depth-map.png").string();
  // One pattern serves both sides: the loop below expands it to write the frames, and the tracked
  // renders get it as their input.
  const std::string sequence = (dir / "sequence" / "moving.####.png").string();
  OutputFormat exr, png8, png16;
  // The scene needs float samples because its highlights lie far above 1. The two PNG formats,
  // though made from the map's path, also serve the depth map, the sequence frames and the sheet.
  if (!outputFormatFor(sample, 32, FileType::Float, exr, failure) ||
      !outputFormatFor(map, 32, FileType::UInt16, png16, failure) ||
      !outputFormatFor(map, 8, FileType::UInt8, png8, failure)) {
    return ioFail(failure);
  }
  const Image scene = demoScene(kWidth, kHeight);
  if (!writeImage(sample, scene, exr, {}, failure) ||
      !writeImage(map, vectorMap(kWidth, kHeight), png16, {}, failure) ||
      !writeImage(depth, depthMap(kWidth, kHeight), png16, {}, failure)) {
    return ioFail(failure);
  }
  SequencePath seq;
  std::string error;
  parseSequencePath(sequence, seq, error);
  // The tracked render uses frame 4, which leaves three frames on either side of it.
  for (int f = kSequenceFirst; f <= kSequenceLast; ++f) {
    if (!writeImage(seq.at(f), demoSequenceFrame(f, kWidth, kHeight), png8, {}, failure)) {
      return ioFail(failure);
    }
  }

  std::vector<SheetTile> tiles;
  // The original is a tile too, so the number of tiles cannot tell whether anything rendered;
  // `rendered` counts that.
  tiles.push_back({"Original", "the sample (sample.exr)", scene});
  int rendered = 0;
  for (const Entry& e : entries()) {
    // A fresh instance per result: every control starts at its default.
    hzhost::Host host;
    if (!openPlugin(options.plugin, options.threads, host, failure)) return ioFail(failure);
    ControlSet controls;
    if (!describeControls(host, controls, failure)) return ioFail(failure);
    int blurValue = 0;
    Failure ignored;
    // A blur type that is not found among the plug-in's controls is passed over without a message.
    if (!parseBlurType(controls, e.blur, blurValue, ignored)) continue;
    std::string title = controls.blurName(blurValue);
    if (*e.variant) title += std::string(" (") + e.variant + ")";

    RenderArgs args;
    // Until the plug-in tells which controls each blur type shows, a name
    // that several types share is given to each of them that takes the value:
    // a render reads only its own type's controls.
    for (const std::string& s : e.sets) {
      const size_t eq = s.find('=');
      const Control* c = nullptr;
      if (controls.visibilityKnown ||
          resolveControl(controls, s.substr(0, eq), blurValue, false, c, ignored)) {
        args.sets.push_back(s);
        continue;
      }
      for (const Control* candidate : controlsNamed(controls, s.substr(0, eq), false)) {
        ControlValue v;
        if (parseControlValue(*candidate, s.substr(eq + 1), v, ignored)) {
          // Addresses the control by index in place of the shared name: `Amount=20` for a control
          // with index 7 becomes `#7=20`. The substring starts at the '=', so it is carried over.
          args.sets.push_back("#" + std::to_string(candidate->info->index) + s.substr(eq));
        }
      }
    }
    args.input = e.tracked ? sequence : sample;
    args.output = (dir / (std::string(e.file) + ".png")).string();
    // The input names the whole sequence, but a single frame is rendered, so the entry yields one
    // tile.
    if (e.tracked) args.frames = std::to_string(kTrackedFrame);
    args.blur = e.blur;
    if (e.vectorMap) args.layers.push_back("Vector Map=" + map);
    if (e.depthMap) args.layers.push_back("Layer=" + depth);
    args.type = FileType::UInt8;
    args.jobs = options.jobs;
    args.verbosity = 0;
    args.progress = ProgressStyle::None;
    RenderPlan plan;
    if (!planRender(host, controls, args, plan, failure)) {
      // I/O trouble would hit the later entries as well, so it ends the demo. Other planning
      // failures concern this entry alone and skip it.
      if (failure.code == kExitIO) return ioFail(failure);
      say(options.verbosity, title + ": skipped (" + failure.message + ")");
      continue;
    }
    plan.reportErrors = false;
    RenderReport report;
    const int code = runRender(host, plan, &report);
    // Tested before `code`, so that an interrupted render ends the demo and is not reported as a
    // blur the plug-in cannot do.
    if (interruptExitCode()) return interruptExitCode();
    if (code == kExitIO) {
      std::fprintf(messageStream(), "hazeloom: %s\n", report.firstError.c_str());
      return code;
    }
    if (code != kExitOk) {
      say(options.verbosity, title + ": not rendered by this plug-in (" + report.firstError + ")");
      continue;
    }
    std::string settings;
    // Built from the table's own settings, not from `args.sets`, where names may have turned into
    // indexes. `Blurriness=12` reads "Blurriness 12" on the sheet.
    for (const std::string& s : e.sets) {
      const size_t eq = s.find('=');
      settings += (settings.empty() ? "" : ", ") + s.substr(0, eq) + " " + s.substr(eq + 1);
    }
    for (const LayerBinding& b : plan.layers) {
      settings += (settings.empty() ? "" : ", ") + b.name + ": " +
                  fs::path(b.path.pattern).filename().string();
    }
    if (e.tracked)
      settings += (settings.empty() ? "" : ", ") + std::string("frame ") +
                  std::to_string(kTrackedFrame) + " of sequence/";
    if (settings.empty()) settings = "defaults";
    Image result;
    // The tile comes from the file just written, so the sheet shows what is on disk.
    if (!readImage(plan.output.at(plan.frames.front()), 8, result, nullptr, failure))
      return ioFail(failure);
    // Only the image is moved; `title` and `settings` are still needed for the message below.
    tiles.push_back({title, settings, std::move(result)});
    ++rendered;
    std::string line = "wrote " + plan.output.at(plan.frames.front());
    line += " (";
    line += title;
    line += ": ";
    line += settings;
    line += ")";
    say(options.verbosity, line);
  }

  const std::string sheetPath = (dir / "contact-sheet.png").string();
  if (!writeImage(sheetPath, contactSheet(tiles, kSheetColumns), png8, {}, failure)) {
    return ioFail(failure);
  }
  say(options.verbosity, "wrote " + sheetPath);
  // Decided after the sheet is written, so a run without any result still leaves one showing the
  // original, and then returns the render error.
  if (rendered == 0) {
    std::fprintf(messageStream(), "hazeloom: the plug-in rendered none of the blur types\n");
    return kExitRender;
  }
  return kExitOk;
}

}  // namespace hzcli
