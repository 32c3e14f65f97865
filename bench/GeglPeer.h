// GEGL operations run in process, for bench rows that take GEGL as a peer:
// timed sides on GEGL's own tiled buffers, and an untimed runner on engine
// buffers for accuracy checks. The frame is premultiplied linear float RGBA
// ("RaGaBaA float"), the engine's own pixel; an operation that works in
// another format converts on its way in and out, as it does for any caller.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Bench.h"
#include "HZCpuBackend.h"

namespace hzbench {

// One property of an operation by its GEGL name. A string names an enum value
// by its nick ("clamp", "iir") or sets a string property; numbers and booleans
// are converted to the property's own type.
struct GeglProperty {
  std::string name;
  std::variant<double, int, bool, std::string> value;
};

// Sets GEGL up once for the whole run (its GPL-3 operations allowed: the
// bench is not shipped) and sets its tile cache large enough for a frame and
// an operation's intermediates, so that no row swaps to disk or depends on
// which row ran first. Called before any row is timed; cheap to repeat.
void geglStart();

// True when GEGL is built into the bench and knows the operation.
bool geglHas(const std::string& op);

// A timed side running `op` on the frame as a GEGL application does, on all
// cores (GEGL's at most 64 threads): the frame held in GEGL's normal tiled
// buffer (filled before timing), and per call a fresh graph (a kept graph
// would answer from its cache) from that buffer through the operation into a
// second tiled buffer. Empty without GEGL.
std::optional<Side> geglSide(const std::string& op, std::vector<GeglProperty> properties);

// Runs `op` with `properties` on src and writes the result over dst's
// rectangle (both at the origin, dst of src's size or smaller) with GEGL's
// own worker threads (`threads` of them). A fresh graph each call, so nothing
// is served from GEGL's caches. False with the reason in `error`.
bool geglRun(const std::string& op, const std::vector<GeglProperty>& properties, const hz::Buf& src,
             hz::Buf& dst, int threads, std::string& error);

}  // namespace hzbench
