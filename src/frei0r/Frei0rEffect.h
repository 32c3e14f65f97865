// The frei0r filter over the embedded host: one blur type of the plug-in as a
// frei0r effect. The module's parameters are the type's controls as the host
// shows them (read from the plug-in's registered definitions and what it
// hides, never from a copy), scaled into frei0r's ranges; each frame is
// rendered through EffectMain in an 8-bit world, straight alpha in and out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HZHost.h"
#include "Params.h"

namespace hzfrei0r {

// What a module is: its blur type as `--blur` takes it, and popups held at a
// choice (by name) so that controls of other settings are not offered.
struct ModuleDesc {
  std::string module;     // the file's stem, e.g. "hazeloom_gaussian", for messages
  std::string blur;       // e.g. "gaussian"
  std::string pinName;    // a popup held at a choice, or empty
  std::string pinChoice;  // its choice's name
};

// frei0r's parameter types (F0R_PARAM_*).
enum class Type : int { Bool = 0, Double = 1, Color = 2, Position = 3, String = 4 };

// One offered parameter: a host control and its frei0r form.
struct Param {
  int index = 0;  // the host's parameter index
  Type type = Type::Double;
  std::string name;         // as the host shows it
  std::string explanation;  // its range and unit
  // Double parameters: host value = frei0r value * scale (the slider's
  // maximum; 360 for angles); whole numbers for integer sliders; kept in the
  // valid range.
  double scale = 1;
  bool whole = false;
  bool bounded = false;
  double validMin = 0, validMax = 0;
};

// The module's description, read once from the plug-in.
struct Catalogue {
  std::string pluginPath;
  std::string title;        // "Hazeloom Gaussian Blur"
  std::string explanation;  // what it is, or why it cannot be used
  bool usable = false;
  int blurValue = 0;
  std::vector<hzcli::Pin> pins;
  std::vector<Param> params;
};

// The catalogue of this module (built on first use, from the plug-in found
// beside the module, in the build tree or at $HAZELOOM_PLUGIN); thread-safe.
std::shared_ptr<const Catalogue> catalogue(const ModuleDesc& desc);
// Drops the catalogue (f0r_deinit); instances keep theirs.
void releaseCatalogue();

// One frei0r instance: its own host with the plug-in loaded, the blur type set.
class Instance {
 public:
  // Null, with the reason on stderr, when the plug-in cannot be loaded.
  static std::unique_ptr<Instance> make(const ModuleDesc& desc, unsigned width, unsigned height);

  // frei0r's parameter calls; `value` points at the frei0r type of the
  // parameter. A value that cannot be used leaves the control as it was and
  // says why on stderr (once until another value is set).
  void set(int param, const void* value);
  void get(int param, void* value) const;
  // Renders `in` (width * height RGBA8888, straight alpha) into `out` at the
  // client's time in seconds. A failed render gives transparent black and its
  // message on stderr.
  void update(double seconds, const uint32_t* in, uint32_t* out);

 private:
  Instance(const ModuleDesc& desc, std::shared_ptr<const Catalogue> cat, unsigned w, unsigned h);
  void report(const std::string& message);

  ModuleDesc desc_;
  std::shared_ptr<const Catalogue> cat_;
  int32_t width_ = 0, height_ = 0;
  // Before the host: its layer reads the input until the host is gone.
  std::shared_ptr<hzhost::Image> input_;
  hzhost::Image recycled_;
  hzhost::Host host_;
  hzcli::ControlSet controls_;
  std::string lastReport_;
};

}  // namespace hzfrei0r
