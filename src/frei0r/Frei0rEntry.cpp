// The frei0r entry points of one module. Each module is this file built with
// its blur type (HZ_FREI0R_BLUR), its file's stem (HZ_FREI0R_MODULE) and,
// where the type has settings a frei0r filter cannot serve, a popup held at
// one choice (HZ_FREI0R_PIN_NAME, HZ_FREI0R_PIN_CHOICE).

#include <new>

// frei0r.h declares its entry points without C linkage; they are the
// module's only exported symbols.
#pragma GCC visibility push(default)
extern "C" {
#include <frei0r.h>
}
#pragma GCC visibility pop

#include "Frei0rEffect.h"

namespace {

#ifndef HZ_FREI0R_PIN_NAME
#define HZ_FREI0R_PIN_NAME ""
#define HZ_FREI0R_PIN_CHOICE ""
#endif

const hzfrei0r::ModuleDesc& desc() {
  static const hzfrei0r::ModuleDesc s{HZ_FREI0R_MODULE, HZ_FREI0R_BLUR, HZ_FREI0R_PIN_NAME,
                                      HZ_FREI0R_PIN_CHOICE};
  return s;
}

constexpr int kMajorVersion = 0;
constexpr int kMinorVersion = 1;

hzfrei0r::Instance* instanceOf(f0r_instance_t instance) {
  return static_cast<hzfrei0r::Instance*>(instance);
}

}  // namespace

extern "C" {

int f0r_init() {
  return 1;
}

void f0r_deinit() {
  hzfrei0r::releaseCatalogue();
}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  const auto cat = hzfrei0r::catalogue(desc());
  info->name = cat->title.c_str();
  info->author = "Hazeloom";
  info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = kMajorVersion;
  info->minor_version = kMinorVersion;
  info->num_params = static_cast<int>(cat->params.size());
  info->explanation = cat->explanation.c_str();
}

void f0r_get_param_info(f0r_param_info_t* info, int index) {
  const auto cat = hzfrei0r::catalogue(desc());
  if (index < 0 || index >= static_cast<int>(cat->params.size())) return;
  const hzfrei0r::Param& p = cat->params[static_cast<size_t>(index)];
  info->name = p.name.c_str();
  info->type = static_cast<int>(p.type);
  info->explanation = p.explanation.c_str();
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  try {
    return hzfrei0r::Instance::make(desc(), width, height).release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void f0r_destruct(f0r_instance_t instance) {
  delete instanceOf(instance);
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  if (instance) instanceOf(instance)->set(index, param);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  if (instance) instanceOf(instance)->get(index, param);
}

void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
  if (instance) instanceOf(instance)->update(time, inframe, outframe);
}

}  // extern "C"
