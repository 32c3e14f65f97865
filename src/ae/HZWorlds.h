// The boundary between host pixel worlds (straight colour, 8/16-bit integer or
// 32-bit float channels) and engine buffers (premultiplied RGBA floats), plus
// the plain world copy. Every routine fans its rows out over a Parallel and
// returns when all rows are done, true unless the pool gave up on some of them
// (a cancel or a failure of the pool), in which case the destination is only
// partly written and must not be used.
#pragma once

#include <cstdint>

#include "HZCpuBackend.h"
#include "HZEngine.h"

namespace hz {

// Pixel formats of a world as the transfer routines know them.
enum WorldFormat : int32_t {
  kWorldNone = 0,       // not usable
  kWorldArgb8 = 1,      // A, R, G, B as unsigned 8-bit
  kWorldArgb16 = 2,     // A, R, G, B as unsigned 16-bit, 32768 is 1
  kWorldArgbFloat = 3,  // A, R, G, B as float
  kWorldBgraFloat = 4,  // B, G, R, A as float
};

// A host world seen as a rectangle of layer pixels: world pixel (0,0) is layer
// pixel (rect.left, rect.top). An all-zero view is empty.
struct WorldView {
  uint8_t* data = nullptr;
  int64_t rowBytes = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t format = kWorldNone;
  Rect rect;
};

// Data present, positive size and a known format.
bool isUsable(const WorldView& view);
// 4, 8, 16, 16 for formats 1-4; 0 otherwise.
int bytesPerPixel(int32_t format);

// Fills buf, which covers rect, from the part of the view inside rect
// (premultiplying by alpha x gain); pixels the view does not cover become 0,
// or are left as they are when accumulating.
bool importWorld(Parallel& parallel, const WorldView& view, Buf& buf, const Rect& rect, float gain,
                 bool accumulate);
// Writes every pixel of the view from buf (covering rect), un-premultiplied;
// pixels outside rect become transparent black.
bool exportWorld(Parallel& parallel, const Buf& buf, const Rect& rect, const WorldView& view);
// Writes every pixel of dst: the overlap with src byte for byte, zero elsewhere;
// all zero when the formats differ or src is not usable.
bool copyWorld(Parallel& parallel, const WorldView& src, const WorldView& dst);

}  // namespace hz
