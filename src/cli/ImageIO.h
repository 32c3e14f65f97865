// Image files in and out through OpenImageIO, and the host world images they
// become. Worlds hold straight (unpremultiplied) RGBA in the host's ranges:
// 8 bits 0..255, 16 bits 0..32768, 32 bits float as is. Files premultiplied on
// disk (EXR, TIFF declaring associated alpha) are unpremultiplied on read and
// EXR is premultiplied on write; everything else is read and written straight.
// No colour conversion is made anywhere.
#pragma once

#include <OpenImageIO/paramlist.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Exit.h"
#include "FileType.h"
#include "HZHost.h"

namespace hzcli {

// A host world's pixels: straight RGBA in the world's range, rows packed.
using Image = hzhost::Image;

// What a file holds besides its pixels, and what of it an output keeps.
struct ReadInfo {
  int width = 0, height = 0;         // of the data window
  int fileDepth = 8;                 // the world depth the file suggests: 8, 16 or 32
  std::optional<FileType> fileType;  // its channel type, when one -d names
  double pixelAspect = 1.0;          // from the file's metadata, 1 when absent
  // The channels an output keeps: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA,
  // with their names in the file.
  int channels = 4;
  std::vector<std::string> channelNames;
  std::vector<std::string> droppedChannels;  // beyond RGBA: neither rendered nor written
  bool nonFinite = false;                    // NaN or infinite samples (float files)
  // The data window's origin and the display window, in file pixels: the
  // render covers the data window, and the output is placed as the input was.
  int x = 0, y = 0;
  int fullX = 0, fullY = 0, fullWidth = 0, fullHeight = 0;
  OIIO::ParamValueList metadata;  // the file's attributes
  std::string format;             // OpenImageIO's name of the file's format
};

// Whether the library codes one file of `format` (OpenImageIO's name) on
// several threads: EXR does, through OpenEXR's pool.
bool threadedCodec(const std::string& format);

// The threads OpenImageIO and OpenEXR may use for one file, as the command's
// own pool: the CPUs it may run on unless --threads says otherwise.
void useCodecThreads(int threads);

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

// The format of `path` (by its extension) with `requested`, else the input's
// type `inputType` where the format holds it, else the default type for
// `depth`. Fails with kExitIO for an unknown extension and kExitUsage for a
// type the format cannot hold.
bool outputFormatFor(const std::string& path, int depth, std::optional<FileType> requested,
                     OutputFormat& out, Failure& failure,
                     std::optional<FileType> inputType = std::nullopt);

// What an output takes over from its input frame.
struct WriteOptions {
  // The input frame's header: its channel set, windows and metadata (what the
  // render leaves true) are kept. Null: RGBA at the origin, no metadata.
  const ReadInfo* source = nullptr;
  int downsample = 1;  // the source's windows are scaled by 1/downsample
  double pixelAspect = 1.0;
  bool noClobber = false;  // an existing `path` is never replaced (kExitIO)
};

// Writes `image` to `path` through a temporary file in the same folder that is
// renamed into place once it is known complete (writer without error, every
// byte on disk, header read back), so `path` is either untouched or complete.
// The image is taken (converted in place where it can be); pass a copy to
// keep it. Its storage ends in `spare` when given, for reuse. A file without
// alpha holds the colour over black; `alphaDropped` (when given) is set when
// alpha below 1 was left out so.
bool writeImage(const std::string& path, Image image, const OutputFormat& format,
                const WriteOptions& options, Failure& failure,
                std::vector<uint8_t>* spare = nullptr, bool* alphaDropped = nullptr);

// The conversions the files use, for frames that come from or go to other
// codecs (movies): straight RGBA samples of 8 or 16 bits, rows packed, into a
// world of `depth` (the storage is reused where it can be), and a world into
// such samples; `overBlack` writes the colour times alpha (a file without
// alpha) and sets `alphaDropped` where alpha was below 1.
Image worldFromSamples(int width, int height, bool sixteenBits, std::vector<uint8_t>&& samples,
                       int depth);
std::vector<uint8_t> samplesFromWorld(Image&& world, bool sixteenBits, bool overBlack,
                                      bool* alphaDropped = nullptr);

}  // namespace hzcli
