// hzhost: the embedded host. Loads an effect module with dlopen and drives it
// through the host's command protocol (EffectMain), as the compositing host
// does: one effect instance per Host, its registered parameters and their
// (keyframed) values, layer parameters bound to images, smart pre-render and
// smart render with checkouts answered as the host answers them, the host's
// suites, a real thread pool behind iterate_generic, the abort callback, and
// fault injection and call records for tests.
//
// This header needs nothing of the host interface's declarations: values are
// plain integers (error codes, flags, pixel formats as the interface numbers
// them) so the command-line tool can use it without seeing the interface.
// Errors are reported on the results; nothing here throws except the standard
// containers on memory exhaustion.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct PF_ParamDef;

namespace hzhost {

namespace detail {
struct HostImpl;
struct FrameState;
struct LayerAccess;
}  // namespace detail

// CPUs this process may run on (its affinity mask, as taskset or a cgroup
// cpuset limit it), at least 1; the machine's count where no mask can be read.
// The default of Config::threads, and of any pool that should follow it.
int defaultThreads();

// Half-open integer rectangle in layer pixels of the render (after downsampling).
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int32_t width() const { return right > left ? right - left : 0; }
  int32_t height() const { return bottom > top ? bottom - top : 0; }
  bool empty() const { return right <= left || bottom <= top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Ratio {
  int32_t num = 1;
  uint32_t den = 1;
  friend bool operator==(const Ratio&, const Ratio&) = default;
};

// An image with straight (not premultiplied) colour, channels R, G, B, A
// interleaved. Channel values follow the host's worlds: depth 8 holds 0..255,
// depth 16 holds 0..32768 (the host's 16-bit range, not 0..65535), depth 32
// holds floats with 1.0 as full. (originX, originY) is the layer position of
// pixel (0, 0): layer images normally sit at the origin; a rendered output
// carries the position of the rectangle it covers.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 8;
  int32_t originX = 0;
  int32_t originY = 0;
  std::vector<uint8_t> bytes;  // width * height * 4 channels of depth / 8 bytes, row after row

  // A zeroed image; depth must be 8, 16 or 32 (an empty image otherwise).
  static Image make(int32_t width, int32_t height, int32_t depth);
  bool empty() const { return width <= 0 || height <= 0 || bytes.empty(); }
  int32_t bytesPerChannel() const { return depth == 8 ? 1 : depth == 16 ? 2 : 4; }
  // Channel c (0 R, 1 G, 2 B, 3 A) as a float with 1.0 as full (8-bit / 255,
  // 16-bit / 32768, float as stored). No bounds check.
  float at(int32_t x, int32_t y, int32_t c) const;
  // Stores v: integer depths take 0 for v <= 0 or NaN, else floor(min(v, 1) * max + 0.5).
  void set(int32_t x, int32_t y, int32_t c, float v);
  Rect rect() const { return {originX, originY, originX + width, originY + height}; }
};

// Where a layer parameter's pixels come from, possibly different per time.
// Times are in the host's time units (Config::timeScale per second). A time
// with no image gives an empty layer at that time, as the host does for a
// layer that does not exist then; so does an image whose depth is not 8, 16 or
// 32 or whose bytes are too few for its size.
class LayerSource {
 public:
  using Fetch = std::function<std::shared_ptr<const Image>(int64_t time)>;

  // No layer chosen ("None").
  LayerSource() = default;
  // The same image at every time.
  static LayerSource still(Image image);
  // One image per listed time; other times are empty.
  static LayerSource perTime(std::map<int64_t, Image> frames);
  // Asked for the image at a time (at most once per time and frame render; it
  // may be called from several render threads at once). Null: empty layer.
  static LayerSource callback(Fetch fetch);
  // A layer of one straight colour (R, G, B, A, 1.0 = full) of any size; its
  // worlds hold one row repeated (rowbytes 0), so a huge layer costs one row.
  static LayerSource solid(int32_t width, int32_t height, const float rgba[4]);

  // The layer's frame at full resolution, reported as the checkout's reference
  // size; by default the image's own width and height.
  LayerSource& frameSize(int32_t width, int32_t height);

  bool bound() const { return fetch_ != nullptr || solidW_ > 0; }

 private:
  friend struct detail::LayerAccess;
  Fetch fetch_;
  int32_t solidW_ = 0;
  int32_t solidH_ = 0;
  float solidRgba_[4] = {0, 0, 0, 0};
  int32_t refW_ = -1;
  int32_t refH_ = -1;
};

// Parameter kinds as registered (the host interface's param_type numbering).
enum class ParamKind : int32_t {
  Layer = 0,
  Slider = 1,
  FixedSlider = 2,
  Angle = 3,
  Checkbox = 4,
  Color = 5,
  Point = 6,
  Popup = 7,
  FloatSlider = 8,
  GroupStart = 9,
  GroupEnd = 10,
  Unknown = -1,
};

// A registered parameter as the host holds it. Index 0 is the host's own
// input layer. Fixed-point and angle values are given in their units (÷ 65536).
struct ParamInfo {
  int32_t index = 0;
  int32_t diskId = 0;
  int32_t type = 0;  // param_type as registered
  ParamKind kind = ParamKind::Unknown;
  std::string name;
  int32_t flags = 0;  // PF_ParamFlag bits
  double validMin = 0, validMax = 0, sliderMin = 0, sliderMax = 0;
  double defaultValue = 0;  // points: x of the default, in percent of the layer
  double defaultY = 0;      // points: y of the default, in percent of the layer
  int32_t precision = 0;
  int32_t displayFlags = 0;
  double curveTolerance = 0;         // float sliders
  std::vector<std::string> choices;  // popups, in order (value 1 is choices[0])
  std::string label;                 // checkboxes: the text beside the box
  bool restrictBounds = false;       // points

  bool cannotTimeVary() const { return (flags & 0x2) != 0; }
};

// A keyframe: value at time (host time units). Points use value as x and
// value2 as y, in full-resolution layer pixels.
struct Key {
  double time = 0;
  double value = 0;
  double value2 = 0;
};

// One call the plug-in made into the host, with what the host answered.
struct Call {
  enum Kind : int32_t {
    AddParam,
    CheckoutParam,
    CheckinParam,
    CheckoutLayer,
    GuidMix,
    CheckoutPixels,
    CheckoutOutput,
    AcquireSuite,
    ReleaseSuite,
    Iterate,
    GetPixelFormat,
    UpdateParamUI,
    Aegp,  // any AEGP function; `function` names it
  };
  Kind kind = AddParam;
  std::string function;  // the function's name as the plug-in sees it
  int32_t err = 0;       // what the host returned
  int32_t index = -1;    // parameter index (params, layers, streams, UpdateParamUI)
  int32_t id = 0;        // checkout id; add_param: the index the plug-in passed
  Rect rect;             // request rect (checkout_layer), world rect (pixels, output)
  Rect resultRect;       // checkout_layer: result_rect answered
  Rect maxResultRect;    // checkout_layer: max_result_rect answered
  int32_t refWidth = 0, refHeight = 0;  // checkout_layer: reference size answered
  int32_t channelMask = 0;
  bool preserveRgbOfZeroAlpha = false;
  int64_t time = 0, timeStep = 0;
  uint32_t timeScale = 0;
  int32_t version = 0;           // suites
  int32_t count = 0;             // iterate_generic: iterations
  int32_t format = 0;            // GetPixelFormat / worlds: the pixel format
  bool nullWorld = false;        // pixels / output: the world handed back was null
  double value = 0, value2 = 0;  // checkout_param: the value given (points: x, y)
  int32_t flag = 0;              // AEGP_SetDynamicStreamFlag: flag and
  bool set = false;              // whether it was set
  std::vector<uint8_t> bytes;    // GuidMixInPtr
  std::string text;  // suite name (Acquire/ReleaseSuite), plug-in name (AEGP_RegisterWithAEGP),
                     // parameter name (add_param)
};

// A PF_Err the plug-in returned, by its name, with what it means for a render
// and what to try: "PF_Err_OUT_OF_MEMORY: ...". Unknown codes are said so.
std::string describeError(int32_t err);

// The calls of one kind, in order.
std::vector<Call> callsOf(const std::vector<Call>& calls, Call::Kind kind);

// What the plug-in wrote into PF_OutData.
struct OutData {
  uint32_t myVersion = 0;
  int32_t outFlags = 0;
  int32_t outFlags2 = 0;
  int32_t numParams = 0;
  std::string returnMsg;
};

struct CommandResult {
  int32_t err = 0;        // the plug-in's PF_Err
  std::string hostError;  // non-empty when the host could not send the command
  OutData out;
  std::vector<Call> calls;
  int32_t abortPolls = 0;
  // Wall time of the module's entry call for this command, in milliseconds:
  // the plug-in's own work and the host callbacks it made. Worlds a smart
  // render checks out are made before the command is sent, so they are not in it.
  double commandMs = 0;
  // Suites (and AEGP handles, parameter checkouts) the command left held; the
  // host releases them after recording them here.
  std::vector<std::string> leftHeld;

  bool ok() const { return err == 0 && hostError.empty(); }
};

struct PreRenderResult : CommandResult {
  Rect resultRect;
  Rect maxResultRect;
  bool solid = false;
  int32_t flags = 0;
  bool hasPreRenderData = false;
  bool hasDeleteFunc = false;
  std::vector<uint8_t> guid;  // every GuidMixInPtr buffer, concatenated
};

struct SmartRenderResult : CommandResult {
  bool outputCheckedOut = false;
  Rect outputRect;  // the output world's rectangle
  Image output;     // the output world after the call (when kept and there was one)
};

// How one frame is rendered.
struct RenderOptions {
  int64_t time = 0;  // current_time, in host time units
  int64_t timeStep = 1;
  int64_t localTimeStep = 1;
  int32_t depth = 32;  // bits per channel of the render: 8, 16 or 32
  Ratio downsampleX;   // e.g. {1, 2} renders at half resolution
  Ratio downsampleY;
  Ratio pixelAspect;
  bool draft = false;  // PF_Quality_LO instead of PF_Quality_HI
  // The output request; by default the input layer's frame at the downsample.
  std::optional<Rect> request;
  int32_t field = 0;
  // Read by the abort callback: non-zero asks the plug-in to stop.
  const std::atomic<bool>* cancel = nullptr;
  // Fill the output world with NaN (32-bit) or 0xAB bytes before the render,
  // so that unwritten pixels show.
  bool poisonOutput = false;
  // Convert the output world to an Image after smart render.
  bool keepOutput = true;
  // An image whose storage the output may take over (its bytes are moved out):
  // reusing the memory of an earlier output spares faulting fresh pages in.
  // Host::render makes the output world in it (grown as needed, even from
  // empty), so that the world and the output image are one frame of memory.
  Image* recycle = nullptr;

  // downsampleX = downsampleY = 1/n.
  RenderOptions& downsample(int32_t n);
};

// One frame: smart pre-render, then smart render, each sent on its own. The
// pre-render data is freed through the plug-in's delete function when the
// frame is destroyed (or pre-rendered again).
//
// Smart render may be sent again after one pre-render. The worlds it checks
// out (the layers, made at the pre-render's rectangles, and the output,
// cleared when made) are made before the first such command and kept until
// the frame is destroyed or pre-rendered again, as a host's cache keeps them:
// a later smart render gets the output world as the previous one left it
// (poisoned again when the options ask for it).
class Host;
class Frame {
 public:
  Frame(Frame&&) noexcept;
  Frame& operator=(Frame&&) noexcept;
  ~Frame();

  PreRenderResult preRender();
  struct SmartOptions {
    bool gpuCommand = false;            // send PF_Cmd_SMART_RENDER_GPU
    bool withoutPreRenderData = false;  // pre_render_data null in the extra
  };
  SmartRenderResult smartRender(const SmartOptions& options);
  SmartRenderResult smartRender() { return smartRender(SmartOptions{}); }

 private:
  friend class Host;
  explicit Frame(std::unique_ptr<detail::FrameState> state);
  std::unique_ptr<detail::FrameState> s_;
};

// A whole render: pre-render, then smart render when pre-render succeeded.
struct RenderResult {
  int32_t err = 0;            // the first non-zero PF_Err of the two commands
  std::string hostError;      // the host could not render (bad options, not set up)
  int32_t failedCommand = 0;  // 23 or 24 when that command returned err
  PreRenderResult pre;
  SmartRenderResult smart;
  Image image;  // the output (moved out of smart.output)
  Rect rect;    // the rectangle the output covers

  bool ok() const { return err == 0 && hostError.empty(); }
};

// Injected failures. Set before sending commands; not to be changed while a
// command runs.
enum class Raise : int32_t { None, BadAlloc, Exception };
struct CallFault {
  // The host function as the plug-in sees it: "add_param", "checkout_param",
  // "checkin_param", "checkout_layer", "GuidMixInPtr", "checkout_layer_pixels",
  // "checkout_output", "iterate_generic", "PF_GetPixelFormat",
  // "PF_UpdateParamUI", "AEGP_RegisterWithAEGP", "AEGP_GetEffectLayer", ...
  std::string function;
  int32_t key = -1;   // checkout id or parameter index it applies to; -1 any
  int32_t nth = 0;    // only the nth matching call within one command (1-based); 0 every one
  int32_t error = 1;  // returned instead of the real answer (when raise is None)
  Raise raise = Raise::None;  // throw std::bad_alloc or std::runtime_error instead
};
enum class SuiteFault : int32_t {
  Missing,  // AcquireSuite fails
  Null,     // AcquireSuite succeeds and gives null
  Hollow,   // the suite's functions are all null
};
enum class OutputFault : int32_t {
  None,
  Null,        // checkout_output gives a null world
  NoData,      // a world without pixels
  ZeroSize,    // a world of width and height 0
  OtherSize,   // one column wider than the promised rectangle, at the same origin
  ShortRows,   // rowbytes one pixel short of a row, so rows overlap
  NoRowBytes,  // rowbytes 0: every row is the first
};
struct Faults {
  std::vector<CallFault> calls;
  std::map<std::string, SuiteFault> suites;  // by suite name
  // The abort callback answers PF_Interrupt_CANCEL from poll N + 1 on, polls
  // counted from the first of each command; -1 never.
  int32_t cancelAfterPolls = -1;
  OutputFault output = OutputFault::None;
  // Pixel format of the output world; 0 the render depth's own. An integer or
  // float ARGB format lays the world out at that format's depth (and the
  // output image has that depth); other formats keep the render's layout.
  int32_t outputFormat = 0;
  // Pixel format of layer worlds (0: the render depth's own), laid out as for
  // outputFormat; the GPU BGRA128 format lays floats out as B, G, R, A.
  int32_t layerFormat = 0;
  bool hiddenUnreadable = false;      // stream flags never report HIDDEN
  bool noGuidMix = false;             // GuidMixInPtr null
  bool noAbortCallback = false;       // inter.abort null
  bool noBasicSuite = false;          // pica_basicP null
  bool nullUserChangedExtra = false;  // PF_Cmd_USER_CHANGED_PARAM with a null extra
};

struct Config {
  // Pool threads including the calling one; 0 = defaultThreads(). Read when
  // the pool first starts (the first iterate_generic or poolThreads()).
  int32_t threads = 0;
  int32_t applId = 0x46585443;  // 'FXTC'; 0x50724D72 ('PrMr') acts as the other host
  uint32_t timeScale = 24;      // host time units per second
  int32_t layerObjectType = 0;  // of the effect's layer: 0 AV, 3 text, 4 vector (shape)
  int32_t layerFlags = 0;       // AEGP layer flags of the effect's layer
  // Layer checkouts answer the layer's whole extent whatever the request, as a
  // host that has more of the layer at hand may.
  bool wholeLayers = false;
};

// A module's description file, read before the module is loaded.
struct Description {
  bool present = false;
  std::string name, matchName, category;
  std::string entry = "EffectMain";
  uint32_t version = 0;
  uint32_t outFlags = 0;
  uint32_t outFlags2 = 0;
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Settings, faults: change them only while no command runs.
  Config& config();
  Faults& faults();

  // Loads the module at path (and its description <stem>.effect beside it,
  // when present). False with a message for a missing file, a file that is not
  // a loadable module, a bad description, or a module without its entry.
  bool load(const std::string& path, std::string* error = nullptr);
  bool loaded() const;
  const Description& description() const;

  // Commands, each sent on its own.
  CommandResult about();
  CommandResult globalSetup();
  // Sent by load (of another module), the destructor and here, once after each
  // successful global setup, as the host does before it unloads a module.
  CommandResult globalSetdown();
  // Starts the parameter set afresh (the input layer only) and registers.
  CommandResult paramsSetup();
  CommandResult updateParamsUI(int64_t time = 0);
  CommandResult userChangedParam(int32_t index, int64_t time = 0);
  // Any command code, with a null extra.
  CommandResult command(int32_t cmd, int64_t time = 0);
  // Global setup then parameter setup; false with a message on a failure.
  bool setup(std::string* error = nullptr);
  // The about text with the host's line breaks ("\r" turned into "\n").
  std::string aboutText();

  // Parameters as registered; index 0 is the input layer.
  const std::vector<ParamInfo>& params() const;
  // The definition exactly as copied at add_param (null for a bad index).
  const PF_ParamDef* registeredDef(int32_t index) const;

  // Sets a value for every time. Popups and integer sliders keep the integer
  // part, checkboxes 0 or 1, angles are degrees, float sliders take any double
  // (NaN included). Values are not limited to the valid range. False for a
  // bad index, a layer or group, or a value the parameter cannot hold.
  bool setValue(int32_t index, double value, std::string* error = nullptr);
  // A point, in full-resolution layer pixels.
  bool setPoint(int32_t index, double x, double y, std::string* error = nullptr);
  // Keyframes: linear between keys (popups and checkboxes hold the earlier
  // key), held before the first and after the last. Rejected for parameters
  // that cannot vary in time (more than one key).
  bool setKeys(int32_t index, std::vector<Key> keys, std::string* error = nullptr);
  // The value the host gives at a time (host time units); false for a bad index.
  bool valueAt(int32_t index, double time, double* value, double* value2 = nullptr) const;
  // Binds a layer parameter (0, the input, or a registered layer parameter).
  bool bindLayer(int32_t index, LayerSource source, std::string* error = nullptr);
  // The HIDDEN flag of a parameter's stream, as the plug-in last set it.
  bool hidden(int32_t index) const;

  // A frame to drive command by command.
  Frame frame(const RenderOptions& options);
  // Pre-render then smart render. Safe to call from several threads at once.
  RenderResult render(const RenderOptions& options);

  // Asks running and later renders to stop, through the abort callback, until
  // cleared. Only stores an atomic flag: safe from a signal handler.
  void requestCancel();
  void clearCancel();

  // Contract reports accumulated over every command so far.
  std::vector<std::string> unreleased() const;  // what commands left held
  std::vector<std::string> violations() const;  // calls the interface does not allow
  int64_t preRenderDataDeleted() const;         // delete function calls made
  int32_t poolThreads() const;                  // threads behind iterate_generic
  // Memory of big worlds kept for reuse between frames: what is held and what
  // may be (the most one frame's worlds took at once times the most frames
  // holding worlds at once).
  struct WorldMemory {
    size_t held = 0;
    size_t bound = 0;
  };
  WorldMemory worldMemory() const;

 private:
  std::unique_ptr<detail::HostImpl> impl_;
};

}  // namespace hzhost
