// GEGL operations run in process on engine buffers, for bench rows that take
// GEGL as a peer. The frame goes in and comes out as premultiplied linear float
// RGBA ("RaGaBaA float"), the engine's own pixel, so GEGL converts nothing.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "HZCpuBackend.h"

namespace hzbench {

// One property of an operation by its GEGL name. A string names an enum value
// by its nick ("clamp", "iir") or sets a string property; numbers and booleans
// are converted to the property's own type.
struct GeglProperty {
  std::string name;
  std::variant<double, int, bool, std::string> value;
};

// True when GEGL is built into the bench and knows the operation.
bool geglHas(const std::string& op);

// Runs `op` with `properties` on src and writes the result over dst's
// rectangle (both at the origin, dst of src's size or smaller) with GEGL's
// own worker threads (`threads` of them). A fresh graph each call, so nothing
// is served from GEGL's caches. False with the reason in `error`.
bool geglRun(const std::string& op, const std::vector<GeglProperty>& properties, const hz::Buf& src,
             hz::Buf& dst, int threads, std::string& error);

}  // namespace hzbench
