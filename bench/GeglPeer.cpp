// The in-process GEGL peers: the library set up once for the run; timed sides
// on tiled GEGL buffers; and for accuracy checks a graph from a buffer
// wrapping the engine buffer (no copy) through the operation, blitted into the
// destination.
#include "GeglPeer.h"

#ifdef HZ_BENCH_GEGL

#include <gegl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

namespace hzbench {

namespace {

// GEGL keeps its tiles in memory up to this size; a 4K float frame and the
// operation's intermediates fit, so nothing is swapped to disk.
constexpr uint64_t kTileCacheBytes = uint64_t{4} << 30;
// GEGL's most worker threads.
constexpr int kGeglMostThreads = 64;

// The once flag makes the set-up safe to request from several threads and from every entry point.
// The tile cache size lies outside it and is set again on each call.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // GEGL offers only operations whose licence suits the one the application declares, so without
    // this the GPL-3 ones would be reported as unknown.
    g_object_set(gegl_config(), "application-license", "GPL3", nullptr);
    gegl_init(nullptr, nullptr);
  });
  g_object_set(gegl_config(), "tile-cache-size", static_cast<guint64>(kTileCacheBytes), nullptr);
}

// Four floats with colour multiplied by alpha, in linear light. Babl owns the format object, so
// callers don't release it.
const Babl* pixelFormat() {
  return babl_format("RaGaBaA float");
}

// The property as a GValue of the type the operation declares.
bool propertyValue(const std::string& op, const GeglProperty& p, GValue* out, std::string& error) {
  // On an unknown name the function returns with out still untyped, which is why setProperties
  // tests G_IS_VALUE before unsetting it.
  GParamSpec* property = gegl_operation_find_property(op.c_str(), p.name.c_str());
  if (!property) {
    error = op + " has no property " + p.name;
    return false;
  }
  const GType type = G_PARAM_SPEC_VALUE_TYPE(property);
  g_value_init(out, type);
  if (const auto* s = std::get_if<std::string>(&p.value)) {
    if (G_TYPE_IS_ENUM(type)) {
      // The enum's values live in its class, which must be referenced while they are searched. v
      // points into that class, so its value is copied before the unref, and afterwards v is only
      // compared with null.
      GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
      const GEnumValue* v = g_enum_get_value_by_nick(klass, s->c_str());
      if (v) g_value_set_enum(out, v->value);
      g_type_class_unref(klass);
      if (!v) error = p.name + " has no value " + *s;
      return v != nullptr;
    }
    if (type == G_TYPE_STRING) {
      g_value_set_string(out, s->c_str());
      return true;
    }
    error = p.name + " does not take a string";
    return false;
  }
  // Numbers and booleans go through double, which holds every int exactly, so one path serves all
  // target types: true becomes 1.0 and then TRUE for a boolean property.
  const double number = std::visit(
      [](const auto& v) -> double {
        // Strings have returned above, but visit must compile for each alternative, and a string
        // has no cast to double.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return 0;
        } else {
          return static_cast<double>(v);
        }
      },
      p.value);
  if (type == G_TYPE_DOUBLE) {
    g_value_set_double(out, number);
  } else if (type == G_TYPE_INT) {
    // The cast drops the fraction, so 2.9 given to an int property becomes 2.
    g_value_set_int(out, static_cast<int>(number));
  } else if (type == G_TYPE_BOOLEAN) {
    g_value_set_boolean(out, number != 0);
  } else {
    error = p.name + " is not a number, a boolean, an enum or a string";
    return false;
  }
  return true;
}

// Sets the operation's properties on node; false with the reason in error.
bool setProperties(GeglNode* node, const std::string& op,
                   const std::vector<GeglProperty>& properties, std::string& error) {
  // Stops at the first bad property. Those before it stay set on the node, which both callers then
  // discard along with its graph.
  for (const GeglProperty& p : properties) {
    GValue v = G_VALUE_INIT;
    const bool ok = propertyValue(op, p, &v, error);
    if (ok) gegl_node_set_property(node, p.name.c_str(), &v);
    if (G_IS_VALUE(&v)) g_value_unset(&v);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void geglStart() {
  initOnce();
}

// Sets GEGL up itself, so it may be asked before geglStart. geglSide and geglRun come through here
// and rely on that.
bool geglHas(const std::string& op) {
  initOnce();
  return gegl_has_operation(op.c_str());
}

// Works in two stages: the outer function checks the operation, fills the buffers and returns the
// inner one, which builds and runs a graph per call. An unknown operation therefore shows up only
// when the outer function runs, as an empty Operation with the reason in error.
std::optional<Side> geglSide(const std::string& op, std::vector<GeglProperty> properties) {
  return Side{
      op, [op, properties](std::string& error) -> Operation {
        if (!geglHas(op)) {
          error = "GEGL has no operation " + op;
          return {};
        }
        // The setting is process-wide. A pool of 96 threads gives 64 here, one of 16 gives 16.
        g_object_set(gegl_config(), "threads", std::min(kGeglMostThreads, pool().threads()),
                     nullptr);
        const hz::Buf& src = frame();
        const GeglRectangle rect{0, 0, src.w, src.h};
        // The returned closure holds both buffers by shared pointer, so they live until its last
        // copy is gone and are then released through GObject.
        std::shared_ptr<GeglBuffer> in(gegl_buffer_new(&rect, pixelFormat()), g_object_unref);
        std::shared_ptr<GeglBuffer> out(gegl_buffer_new(&rect, pixelFormat()), g_object_unref);
        // Copies the frame into GEGL's tiles. GEGL takes the row stride in bytes, while hz::Buf
        // counts it in pixels.
        gegl_buffer_set(in.get(), &rect, 0, pixelFormat(), src.data,
                        src.stride * static_cast<int>(sizeof(hz::float4)));
        return [in, out, op, properties](std::string& err) {
          // The graph owns its child nodes, so the single unref at the end frees them all, also
          // when a property was refused.
          GeglNode* graph = gegl_node_new();
          GeglNode* source = gegl_node_new_child(graph, "operation", "gegl:buffer-source", "buffer",
                                                 in.get(), nullptr);
          GeglNode* node = gegl_node_new_child(graph, "operation", op.c_str(), nullptr);
          GeglNode* sink = gegl_node_new_child(graph, "operation", "gegl:write-buffer", "buffer",
                                               out.get(), nullptr);
          const bool ok = setProperties(node, op, properties, err);
          if (ok) {
            gegl_node_link_many(source, node, sink, nullptr);
            // Pulls the whole rectangle through the chain and returns once the sink has written it
            // to out.
            gegl_node_process(sink);
          }
          g_object_unref(graph);
          return ok;
        };
      }};
}

bool geglRun(const std::string& op, const std::vector<GeglProperty>& properties, const hz::Buf& src,
             hz::Buf& dst, int threads, std::string& error) {
  if (!geglHas(op)) {
    error = "GEGL has no operation " + op;
    return false;
  }
  // A smaller dst is allowed: the operation still sees all of src, so pixels near dst's right and
  // bottom edges are filtered with their real neighbours.
  if (!src.data || !dst.data || dst.w > src.w || dst.h > src.h) {
    error = "buffers do not fit";
    return false;
  }
  g_object_set(gegl_config(), "threads", threads, nullptr);
  const GeglRectangle whole{0, 0, src.w, src.h};
  // Wraps src's memory without copying. No destroy callback is given, so GEGL never frees it, and
  // the wrapper is dropped before returning.
  GeglBuffer* input = gegl_buffer_linear_new_from_data(
      src.data, pixelFormat(), &whole, src.stride * static_cast<int>(sizeof(hz::float4)), nullptr,
      nullptr);
  GeglNode* graph = gegl_node_new();
  GeglNode* source =
      gegl_node_new_child(graph, "operation", "gegl:buffer-source", "buffer", input, nullptr);
  GeglNode* node = gegl_node_new_child(graph, "operation", op.c_str(), nullptr);
  const bool ok = setProperties(node, op, properties, error);
  if (ok) {
    gegl_node_link(source, node);
    const GeglRectangle roi{0, 0, dst.w, dst.h};
    // Renders only dst's rectangle at scale 1, converting the operation's output to the engine's
    // pixel format as it writes.
    gegl_node_blit(node, 1.0, &roi, pixelFormat(), dst.data,
                   dst.stride * static_cast<int>(sizeof(hz::float4)), GEGL_BLIT_DEFAULT);
  }
  g_object_unref(graph);
  g_object_unref(input);
  return ok;
}

}  // namespace hzbench

#else

namespace hzbench {

void geglStart() {}

bool geglHas(const std::string&) {
  return false;
}

// An empty optional tells the caller that there is no GEGL side to time.
std::optional<Side> geglSide(const std::string&, std::vector<GeglProperty>) {
  return std::nullopt;
}

bool geglRun(const std::string&, const std::vector<GeglProperty>&, const hz::Buf&, hz::Buf&, int,
             std::string& error) {
  error = "GEGL is not built into the bench";
  return false;
}

}  // namespace hzbench

#endif
