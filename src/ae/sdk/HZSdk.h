// Our own declarations of the compositing host's effect interface: the command
// protocol through EffectMain, the data blocks, the parameter definitions, the
// smart pre-render and render extras with their callbacks, and the suites
// acquired through the basic suite. Only what the plug-in and our embedded host
// use is declared. Documented values are kept exactly; every layout, and every
// value not documented for us, is this project's own choice, so a module built
// against these declarations runs only in a host built against them too.
//
// Handles (PF_ProgPtr, the AEGP handles, AEGP_GlobalRefcon) point to structs
// that are never defined here: the host defines them (or casts its own
// objects), the plug-in only passes them back.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------- basic types

typedef int32_t A_long;
typedef uint32_t A_u_long;
typedef int16_t A_short;
typedef uint16_t A_u_short;
typedef char A_char;
typedef uint8_t A_u_char;
typedef uint8_t A_Boolean;
typedef double A_FpLong;
typedef float A_FpShort;
typedef A_long A_Err;

typedef A_long PF_Err;
typedef A_long PF_Cmd;
typedef A_long PF_ParamIndex;
typedef A_long PF_ParamValue;
typedef A_long PF_Fixed;  // 16.16 fixed point
typedef uint8_t PF_Boolean;
typedef double PF_FpLong;
typedef float PF_FpShort;
typedef A_long PF_OutFlags;
typedef A_long PF_OutFlags2;
typedef A_long PF_ParamFlags;
typedef A_long PF_Quality;
typedef A_long PF_PixelFormat;
typedef A_long PF_WorldFlags;
typedef A_long PF_ChannelMask;
typedef A_long PF_Field;
typedef A_short PF_RenderOutputFlags;
typedef A_short PF_ValueDisplayFlags;
typedef A_long PF_FSliderFlags;

typedef A_long AEGP_PluginID;
typedef A_long SPErr;

// The host's record of one effect instance; opaque to the plug-in.
struct PF_ProgressInfo;
typedef PF_ProgressInfo* PF_ProgPtr;

// Four characters packed first-in-the-most-significant-byte, as the host's
// application ids and our cache key tag are written.
constexpr A_long PF_FourCC(char a, char b, char c, char d) {
  return static_cast<A_long>((static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
                             (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
                             (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) |
                             static_cast<uint32_t>(static_cast<uint8_t>(d)));
}

// in_data->appl_id of the other host, which gets no AEGP calls.
inline constexpr A_long PF_APPL_ID_PREMIERE = PF_FourCC('P', 'r', 'M', 'r');

struct PF_RationalScale {
  A_long num;
  A_u_long den;
};

// Integer rectangle, half-open, in layer pixels.
struct PF_LRect {
  A_long left;
  A_long top;
  A_long right;
  A_long bottom;
};

// ---------------------------------------------------------------- commands

enum : PF_Cmd {
  PF_Cmd_ABOUT = 0,
  PF_Cmd_GLOBAL_SETUP = 1,
  PF_Cmd_GLOBAL_SETDOWN = 3,
  PF_Cmd_PARAMS_SETUP = 4,
  PF_Cmd_RENDER = 11,
  PF_Cmd_USER_CHANGED_PARAM = 13,
  PF_Cmd_UPDATE_PARAMS_UI = 14,
  PF_Cmd_SMART_PRE_RENDER = 23,
  PF_Cmd_SMART_RENDER = 24,
  PF_Cmd_SMART_RENDER_GPU = 31,
  PF_Cmd_NUM_CMDS = 32,  // every command is below this
};

// ---------------------------------------------------------------- errors

enum : PF_Err {
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
  PF_Err_INVALID_INDEX = 513,
  PF_Err_INVALID_CALLBACK = 515,
  PF_Err_BAD_CALLBACK_PARAM = 516,
  PF_Interrupt_CANCEL = 517,
};

inline constexpr A_Err A_Err_NONE = 0;
inline constexpr A_Err A_Err_GENERIC = 1;
inline constexpr SPErr kSPNoError = 0;
inline constexpr SPErr kSPSuiteNotFoundError = PF_FourCC('S', '!', 'F', 'd');

// ---------------------------------------------------------------- version and flags

enum : A_long {
  PF_Stage_DEVELOP = 0,
  PF_Stage_ALPHA = 1,
  PF_Stage_BETA = 2,
  PF_Stage_RELEASE = 3,
};

// The packed effect version: version 3 bits, subversion 4, bug version 4,
// stage 2, build 9 (from bit 19 down).
constexpr A_u_long PF_VERSION(A_u_long vers, A_u_long subvers, A_u_long bugvers, A_u_long stage,
                              A_u_long build) {
  return ((vers & 0x7u) << 19) | ((subvers & 0xFu) << 15) | ((bugvers & 0xFu) << 11) |
         ((stage & 0x3u) << 9) | (build & 0x1FFu);
}

enum : PF_OutFlags {
  PF_OutFlag_NONE = 0,
  PF_OutFlag_WIDE_TIME_INPUT = 1 << 1,
  PF_OutFlag_I_EXPAND_BUFFER = 1 << 9,
  PF_OutFlag_REFRESH_UI = 1 << 11,
  PF_OutFlag_DEEP_COLOR_AWARE = 1 << 25,
  PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1 << 26,
};

enum : PF_OutFlags2 {
  PF_OutFlag2_NONE = 0,
  PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 1 << 3,
  PF_OutFlag2_SUPPORTS_SMART_RENDER = 1 << 10,
  PF_OutFlag2_FLOAT_COLOR_AWARE = 1 << 12,
  PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT = 1 << 17,
  PF_OutFlag2_I_MIX_GUID_DEPENDENCIES = 1 << 21,
  PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 = 1 << 25,
  PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 1 << 27,
};

enum : PF_Quality {
  PF_Quality_LO = 0,
  PF_Quality_HI = 1,
};

// ---------------------------------------------------------------- worlds

enum : PF_WorldFlags {
  PF_WorldFlag_DEEP = 1 << 0,  // 16 bits per channel
  PF_WorldFlag_WRITEABLE = 1 << 1,
};

// Pixel formats reported by the world suite.
enum : PF_PixelFormat {
  PF_PixelFormat_INVALID = PF_FourCC('b', 'a', 'd', 'f'),
  PF_PixelFormat_ARGB32 = PF_FourCC('a', 'r', 'g', '8'),
  PF_PixelFormat_ARGB64 = PF_FourCC('a', 'r', 'g', 'w'),
  PF_PixelFormat_ARGB128 = PF_FourCC('a', 'r', 'g', 'f'),
  PF_PixelFormat_BGRA32 = PF_FourCC('b', 'g', 'r', '8'),
  PF_PixelFormat_GPU_BGRA128 = PF_FourCC('g', 'b', 'r', 'f'),
};

enum : A_long {
  PF_LayerDefault_NONE = 0,
  PF_LayerDefault_MYSELF = -1,
};

// A host pixel world (and, as a parameter, a layer). Row y starts rowbytes
// bytes after row y-1; world pixel (0,0) is layer pixel (origin_x, origin_y).
struct PF_LayerDef {
  PF_WorldFlags world_flags;
  void* data;
  A_long rowbytes;
  A_long width;
  A_long height;
  PF_LRect extent_hint;
  A_long origin_x;
  A_long origin_y;
  PF_RationalScale pix_aspect_ratio;
  A_long dephault;  // as a layer parameter: PF_LayerDefault_*
};
typedef PF_LayerDef PF_EffectWorld;

// ---------------------------------------------------------------- parameters

enum : A_long {
  PF_Param_LAYER = 0,
  PF_Param_SLIDER = 1,
  PF_Param_FIX_SLIDER = 2,
  PF_Param_ANGLE = 3,
  PF_Param_CHECKBOX = 4,
  PF_Param_COLOR = 5,
  PF_Param_POINT = 6,
  PF_Param_POPUP = 7,
  PF_Param_FLOAT_SLIDER = 8,
  PF_Param_GROUP_START = 9,
  PF_Param_GROUP_END = 10,
};
typedef A_long PF_ParamType;

enum : PF_ParamFlags {
  PF_ParamFlag_NONE = 0,
  PF_ParamFlag_CANNOT_TIME_VARY = 0x2,
  PF_ParamFlag_START_COLLAPSED = 0x20,
  PF_ParamFlag_SUPERVISE = 0x40,
  PF_ParamFlag_SKIP_REVEAL_WHEN_UNHIDDEN = 0x200,
};

enum : PF_ValueDisplayFlags {
  PF_ValueDisplayFlag_NONE = 0,
  PF_ValueDisplayFlag_PERCENT = 1 << 0,
  PF_ValueDisplayFlag_PIXEL = 1 << 1,
};

inline constexpr int PF_MAX_EFFECT_PARAM_NAME_LEN = 31;  // plus the terminator

struct PF_SliderDef {
  PF_ParamValue value;
  PF_ParamValue valid_min, valid_max;
  PF_ParamValue slider_min, slider_max;
  PF_ParamValue dephault;
};

struct PF_FixedSliderDef {
  PF_Fixed value;
  PF_Fixed valid_min, valid_max;
  PF_Fixed slider_min, slider_max;
  PF_Fixed dephault;
  A_short precision;
  PF_ValueDisplayFlags display_flags;
};

struct PF_FloatSliderDef {
  PF_FpLong value;
  PF_FpShort valid_min, valid_max;
  PF_FpShort slider_min, slider_max;
  PF_FpShort dephault;
  A_short precision;
  PF_ValueDisplayFlags display_flags;
  PF_FSliderFlags fs_flags;
  PF_FpShort curve_tolerance;
  PF_FpShort phase;
};

struct PF_AngleDef {
  PF_Fixed value;  // degrees, 16.16
  PF_Fixed dephault;
};

struct PF_CheckBoxDef {
  PF_ParamValue value;
  PF_Boolean dephault;
  const A_char* nameptr;  // the text beside the box
};

struct PF_PointDef {
  PF_Fixed x_value;
  PF_Fixed y_value;
  PF_Fixed x_dephault;  // percent of the layer, 16.16
  PF_Fixed y_dephault;
  PF_Boolean restrict_bounds;
};

struct PF_PopupDef {
  PF_ParamValue value;  // counts from 1
  A_short num_choices;
  A_short dephault;
  const A_char* namesptr;  // choices separated by '|'
};

union PF_ParamDefUnion {
  PF_LayerDef ld;
  PF_SliderDef sd;
  PF_FixedSliderDef fd;
  PF_AngleDef ad;
  PF_CheckBoxDef bd;
  PF_PointDef td;
  PF_PopupDef pd;
  PF_FloatSliderDef fs_d;
};

struct PF_ParamDef {
  union {
    A_long id;  // disk id, stored in projects
    A_long change_flags;
  } uu;
  PF_ParamType param_type;
  A_char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
  PF_ParamFlags flags;
  PF_ParamDefUnion u;
};
typedef PF_ParamDef* PF_ParamDefPtr;
typedef PF_ParamDef** PF_ParamList;

// ---------------------------------------------------------------- in and out data

// Callbacks the host offers in every command. checkout_param gives a copy of
// the parameter at a time (time / scale seconds); each successful checkout is
// paired with one checkin_param.
struct PF_InteractCallbacks {
  PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
  PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time,
                           A_long time_step, A_u_long time_scale, PF_ParamDef* param);
  PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
  // Non-zero when the user asked the host to stop the current render.
  PF_Err (*abort)(PF_ProgPtr effect_ref);
};

struct SPBasicSuite;

struct PF_InData {
  PF_InteractCallbacks inter;
  PF_ProgPtr effect_ref;
  PF_Quality quality;
  A_long appl_id;
  A_long num_params;
  A_long current_time;
  A_long time_step;
  A_long local_time_step;
  A_u_long time_scale;
  A_long width;  // the input layer at full resolution
  A_long height;
  PF_RationalScale downsample_x;
  PF_RationalScale downsample_y;
  PF_RationalScale pixel_aspect_ratio;
  SPBasicSuite* pica_basicP;
};

inline constexpr int PF_MAX_RETURN_MSG_LEN = 256;  // bytes, terminator included

struct PF_OutData {
  A_u_long my_version;
  PF_OutFlags out_flags;
  PF_OutFlags2 out_flags2;
  A_long num_params;
  A_char return_msg[PF_MAX_RETURN_MSG_LEN];
};

struct PF_UserChangedParamExtra {
  PF_ParamIndex param_index;
};

// ---------------------------------------------------------------- smart pre-render

enum : PF_ChannelMask {
  PF_ChannelMask_ALPHA = 1 << 0,
  PF_ChannelMask_RED = 1 << 1,
  PF_ChannelMask_GREEN = 1 << 2,
  PF_ChannelMask_BLUE = 1 << 3,
  PF_ChannelMask_ARGB = 0xF,
};

struct PF_RenderRequest {
  PF_LRect rect;
  PF_Field field;
  PF_ChannelMask channel_mask;
  PF_Boolean preserve_rgb_of_zero_alpha;
};

// What the host answers to a layer checkout at pre-render. ref_width and
// ref_height are the layer's size at full resolution (0 when unknown).
struct PF_CheckoutResult {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_RationalScale par;
  A_long solid;
  A_long ref_width;
  A_long ref_height;
};

enum : PF_RenderOutputFlags {
  PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 1 << 0,
  PF_RenderOutputFlag_GPU_RENDER_POSSIBLE = 1 << 1,
};

typedef void (*PF_DeletePreRenderDataFunc)(void* pre_render_data);

struct PF_PreRenderInput {
  PF_RenderRequest output_request;
  A_short bitdepth;  // bits per channel of the render: 8, 16 or 32
};

struct PF_PreRenderOutput {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_Boolean solid;
  PF_RenderOutputFlags flags;
  void* pre_render_data;  // owned by the host once pre-render succeeds
  PF_DeletePreRenderDataFunc delete_pre_render_data_func;
};

struct PF_PreRenderCallbacks {
  // Asks for layer parameter `index` at a time; the answer is kept under
  // checkout_id for smart render.
  PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_id,
                           const PF_RenderRequest* req, A_long what_time, A_long time_step,
                           A_u_long time_scale, PF_CheckoutResult* checkout_result);
  // Mixes bytes into the frame's cache key; may be null.
  PF_Err (*GuidMixInPtr)(PF_ProgPtr effect_ref, A_u_long buf_size, const void* buf);
};

struct PF_PreRenderExtra {
  PF_PreRenderInput* input;
  PF_PreRenderOutput* output;
  PF_PreRenderCallbacks* cb;
};

// ---------------------------------------------------------------- smart render

struct PF_SmartRenderInput {
  PF_RenderRequest output_request;
  A_short bitdepth;
  void* pre_render_data;  // what pre-render left with the host
};

struct PF_SmartRenderCallbacks {
  // The pixels of a pre-render checkout; *pixels may come back null for an
  // empty layer. Released by the host after the call.
  PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_id,
                                  PF_EffectWorld** pixels);
  PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};

struct PF_SmartRenderExtra {
  PF_SmartRenderInput* input;
  PF_SmartRenderCallbacks* cb;
};

// ---------------------------------------------------------------- the entry

// The one symbol of an effect module, with C linkage. Beside the module
// <dir>/<stem>.so lies its description <dir>/<stem>.effect, read by the host
// before loading: UTF-8 text, one `key = value` per line, '#' starts a comment
// line. Keys: name (display name), match_name, category, entry (the symbol),
// version, out_flags, out_flags2 (unsigned integers, decimal or 0x hex). The
// module itself exports nothing but its entry, so the host learns these
// without calling it.
typedef PF_Err (*PF_EffectMainFunc)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                    PF_ParamDef* params[], PF_LayerDef* output, void* extra);

// ---------------------------------------------------------------- suites

// Suites are looked up by name and version; every successful acquire is paired
// with one release of the same name and version.
struct SPBasicSuite {
  SPErr (*AcquireSuite)(const char* name, A_long version, const void** suite);
  SPErr (*ReleaseSuite)(const char* name, A_long version);
};

#define kPFIterate8Suite "PF Iterate8 Suite"
#define kPFIterate8SuiteVersion1 1

// Runs fn_func(refcon, thread_index, i, iterations) once for every i in
// [0, iterations) on the host's worker threads and returns when all are done.
// An item returning non-zero stops the remaining items; that error is returned.
struct PF_Iterate8Suite1 {
  PF_Err (*iterate_generic)(A_long iterations, void* refcon,
                            PF_Err (*fn_func)(void* refcon, A_long thread_index, A_long i,
                                              A_long iterations));
};

#define kPFWorldSuite "PF World Suite"
#define kPFWorldSuiteVersion2 2

struct PF_WorldSuite2 {
  PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* pixel_format);
};

#define kPFParamUtilsSuite "PF Param Utils Suite"
#define kPFParamUtilsSuiteVersion3 3

struct PF_ParamUtilsSuite3 {
  // Redraws the control of one parameter from the definition given.
  PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex param_index,
                             const PF_ParamDef* def);
};

// ---------------------------------------------------------------- AEGP suites

struct AEGP_GlobalRefconOpaque;
typedef AEGP_GlobalRefconOpaque* AEGP_GlobalRefcon;
struct AEGP_LayerOpaque;
typedef AEGP_LayerOpaque* AEGP_LayerH;
struct AEGP_EffectRefOpaque;
typedef AEGP_EffectRefOpaque* AEGP_EffectRefH;
struct AEGP_StreamRefOpaque;
typedef AEGP_StreamRefOpaque* AEGP_StreamRefH;

typedef A_long AEGP_ObjectType;
enum : AEGP_ObjectType {
  AEGP_ObjectType_NONE = -1,
  AEGP_ObjectType_AV = 0,
  AEGP_ObjectType_LIGHT = 1,
  AEGP_ObjectType_CAMERA = 2,
  AEGP_ObjectType_TEXT = 3,
  AEGP_ObjectType_VECTOR = 4,
};

typedef A_long AEGP_LayerFlags;
enum : AEGP_LayerFlags {
  AEGP_LayerFlag_NONE = 0,
  AEGP_LayerFlag_VIDEO_ACTIVE = 1 << 0,
  AEGP_LayerFlag_COLLAPSE = 1 << 5,  // collapse transformations / continuous rasterize
};

typedef A_long AEGP_DynStreamFlags;
enum : AEGP_DynStreamFlags {
  AEGP_DynStreamFlag_NONE = 0,
  AEGP_DynStreamFlag_ACTIVE_EYEBALL = 1 << 0,
  AEGP_DynStreamFlag_HIDDEN = 1 << 1,
};

#define kAEGPUtilitySuite "AEGP Utility Suite"
#define kAEGPUtilitySuiteVersion13 13

struct AEGP_UtilitySuite13 {
  A_Err (*AEGP_RegisterWithAEGP)(AEGP_GlobalRefcon global_refcon, const A_char* plugin_name,
                                 AEGP_PluginID* plugin_id);
};

#define kAEGPPFInterfaceSuite "AEGP PF Interface Suite"
#define kAEGPPFInterfaceSuiteVersion1 1

struct AEGP_PFInterfaceSuite1 {
  A_Err (*AEGP_GetEffectLayer)(PF_ProgPtr effect_ref, AEGP_LayerH* layer);
  // The new effect handle is disposed of with AEGP_DisposeEffect.
  A_Err (*AEGP_GetNewEffectForEffect)(AEGP_PluginID plugin_id, PF_ProgPtr effect_ref,
                                      AEGP_EffectRefH* effect);
};

#define kAEGPLayerSuite "AEGP Layer Suite"
#define kAEGPLayerSuiteVersion15 15

struct AEGP_LayerSuite15 {
  A_Err (*AEGP_GetLayerObjectType)(AEGP_LayerH layer, AEGP_ObjectType* object_type);
  A_Err (*AEGP_GetLayerFlags)(AEGP_LayerH layer, AEGP_LayerFlags* layer_flags);
};

#define kAEGPStreamSuite "AEGP Stream Suite"
#define kAEGPStreamSuiteVersion11 11

struct AEGP_StreamSuite11 {
  // The new stream handle is disposed of with AEGP_DisposeStream.
  A_Err (*AEGP_GetNewEffectStreamByIndex)(AEGP_PluginID plugin_id, AEGP_EffectRefH effect,
                                          PF_ParamIndex param_index, AEGP_StreamRefH* stream);
  A_Err (*AEGP_DisposeStream)(AEGP_StreamRefH stream);
};

#define kAEGPDynamicStreamSuite "AEGP Dynamic Stream Suite"
#define kAEGPDynamicStreamSuiteVersion5 5

struct AEGP_DynamicStreamSuite5 {
  A_Err (*AEGP_GetDynamicStreamFlags)(AEGP_StreamRefH stream, AEGP_DynStreamFlags* flags);
  A_Err (*AEGP_SetDynamicStreamFlag)(AEGP_StreamRefH stream, AEGP_DynStreamFlags one_flag,
                                     A_Boolean undoable, A_Boolean set);
};

#define kAEGPEffectSuite "AEGP Effect Suite"
#define kAEGPEffectSuiteVersion4 4

struct AEGP_EffectSuite4 {
  A_Err (*AEGP_DisposeEffect)(AEGP_EffectRefH effect);
};
