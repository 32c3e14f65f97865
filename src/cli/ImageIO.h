// Image files in and out through OpenImageIO, and the host world images they
// become. Worlds hold straight (unpremultiplied) RGBA in the host's ranges:
// 8 bits 0..255, 16 bits 0..32768, 32 bits float as is. Files premultiplied on
// disk (EXR, TIFF declaring associated alpha) are unpremultiplied on read and
// EXR is premultiplied on write; everything else is read and written straight.
// No colour conversion is made anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Exit.h"
#include "HZHost.h"

namespace hzcli {

// A host world's pixels: straight RGBA in the world's range, rows packed.
using Image = hzhost::Image;

// Channel types of output files, as -d names them.
enum class FileType { UInt8, UInt16, Half, Float };
const char* fileTypeName(FileType type);
std::optional<FileType> parseFileType(const std::string& name);

struct ReadInfo {
  int fileDepth = 8;         // the world depth the file suggests: 8, 16 or 32
  double pixelAspect = 1.0;  // from the file's metadata, 1 when absent
};

// The most pixels a file may declare by default: a 32-bit world of that many
// takes 4 GiB, so a damaged or hostile header cannot exhaust the memory.
constexpr int64_t kDefaultMaxPixels = int64_t{1} << 28;

// Reads only the header of `path`: what the file suggests. Fails with kExitIO,
// also for a file declaring more than `maxPixels` pixels.
bool probeImage(const std::string& path, ReadInfo& info, Failure& failure,
                int64_t maxPixels = kDefaultMaxPixels);

// Reads `path` into a world of `depth` (0: the file's own, see ReadInfo). A file
// without alpha gets alpha 1; grey files fill R, G and B. The storage `out`
// already holds is reused when it can be. Fails with kExitIO, also for a file
// declaring more than `maxPixels` pixels (checked before any allocation) and
// for one whose reader noted an error.
bool readImage(const std::string& path, int depth, Image& out, ReadInfo* info, Failure& failure,
               int64_t maxPixels = kDefaultMaxPixels);

// How one output file is written.
struct OutputFormat {
  std::string format;  // OpenImageIO's format name: png, tiff, openexr, jpeg, dpx
  FileType type = FileType::UInt8;
  bool alpha = true;         // false for JPEG
  bool premultiply = false;  // true for EXR
};

// The format of `path` (by its extension) with `requested` or the default
// type for `depth`. Fails with kExitIO for an unknown extension and kExitUsage
// for a type the format cannot hold.
bool outputFormatFor(const std::string& path, int depth, std::optional<FileType> requested,
                     OutputFormat& out, Failure& failure);

// Writes `image` to `path` through a temporary file in the same folder that is
// renamed into place, so `path` is either untouched or complete. The image is
// taken (converted in place where it can be); pass a copy to keep it. Its
// storage ends in `spare` when given, for reuse. With
// `noClobber` an existing `path` is never replaced (kExitIO).
bool writeImage(const std::string& path, Image image, const OutputFormat& format,
                double pixelAspect, bool noClobber, Failure& failure,
                std::vector<uint8_t>* spare = nullptr);

}  // namespace hzcli
