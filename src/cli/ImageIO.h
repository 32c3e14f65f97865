// Image files in and out through OpenImageIO, and the host world images they
// become. Worlds hold straight (unpremultiplied) RGBA in the host's ranges:
// 8 bits 0..255, 16 bits 0..32768, 32 bits float as is. Files premultiplied on
// disk (EXR, TIFF declaring associated alpha) are unpremultiplied on read and
// EXR is premultiplied on write; everything else is read and written straight.
// No colour conversion is made anywhere.
#pragma once

#include <OpenImageIO/paramlist.h>

#include <cstdint>
#include <memory>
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
  std::vector<OIIO::TypeDesc> channelTypes;  // of those channels, as stored
  // The channels beyond those rendered (a depth, IDs, other layers), as
  // stored: each in its own type, packed a pixel after another (readImage
  // fills the pixels when it fills the info). Written through unchanged.
  std::vector<std::string> extraChannels;
  std::vector<OIIO::TypeDesc> extraTypes;
  std::shared_ptr<const std::vector<uint8_t>> extraPixels;
  int parts = 1;           // an EXR's parts: those beyond the first are copied unchanged
  std::string path;        // the file
  bool nonFinite = false;  // NaN or infinite samples (float files)
  // The data window's origin and the display window, in file pixels: the
  // render covers the data window, and the output is placed as the input was.
  int x = 0, y = 0;
  int fullX = 0, fullY = 0, fullWidth = 0, fullHeight = 0;
  OIIO::ParamValueList metadata;  // the file's attributes
  std::string format;             // OpenImageIO's name of the file's format
  bool premultiplied = false;     // its colour is premultiplied by its alpha
  // Premultiplied float colour where alpha is 0 (a glow, an additive pass):
  // its straight world keeps that colour as it is (see emissionOf).
  bool emission = false;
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
// already holds is reused when it can be. `select`, when given, names a part
// of the file (its name), a channel (read as grey, e.g. Z) or a layer (its
// R, G, B and A when it has one, e.g. diffuse). Fails with kExitIO, also for
// a file declaring more than `maxPixels` pixels (checked before any
// allocation), for one whose reader noted an error and for a `select` that
// names nothing in it.
bool readImage(const std::string& path, int depth, Image& out, ReadInfo* info, Failure& failure,
               int64_t maxPixels = kDefaultMaxPixels, const std::string& select = {});

// The layers among `extraChannels` that are colour, which --all-channels
// blurs: those with channels NAME.R, NAME.G and NAME.B (and NAME.A when it
// has one), in order, except data that only looks like colour: names
// beginning "crypto" (ID mattes) or ending "id", and depth, normals,
// positions, motion, velocity and UV.
std::vector<std::string> colourLayers(const std::vector<std::string>& extraChannels);

// Puts `rendered` (a world, straight colour, the frame at 1/`downsample`) in
// place of the source's extra channels of `layer` (see colourLayers): its
// colour times its alpha, and its alpha when the layer has one, in the
// channels' own types.
void replaceLayer(ReadInfo& source, const std::string& layer, const Image& rendered,
                  int downsample);

// The colour a 32-bit world holds where its alpha is 0 (premultiplied colour
// read from the file, which the plug-in takes for transparent), as an opaque
// world of that colour and black elsewhere: rendered on its own, it is the
// blur of that colour, which the output adds (WriteOptions::emission).
Image emissionOf(const Image& world);

// How one output file is written.
struct OutputFormat {
  std::string format;  // OpenImageIO's format name: png, tiff, openexr, jpeg, dpx, webp
  FileType type = FileType::UInt8;
  bool typeRequested = false;  // -d: every channel takes `type` (else an EXR keeps each channel's)
  bool alpha = true;           // false for JPEG
  bool premultiply = false;    // true for EXR, and TIFF from a premultiplied TIFF
  bool extraChannels = false;  // holds channels beyond RGBA (EXR, TIFF)
  // OpenImageIO's "compression" ("zip", "dwaa:45"); empty: the input's when
  // it is of the same format, else the writer's default.
  std::string compression;
  int quality = 0;  // JPEG or WebP quality 1..100; 0: the writer's default
};

// The format of `path` (by its extension) with `requested`, else the input's
// type `inputType` where the format holds it, else the default type for
// `depth`. Fails with kExitIO for an unknown extension and kExitUsage for a
// type the format cannot hold.
bool outputFormatFor(const std::string& path, int depth, std::optional<FileType> requested,
                     OutputFormat& out, Failure& failure,
                     std::optional<FileType> inputType = std::nullopt);

// Sets --compression and --quality on `out` (its format chosen). Fails with
// kExitUsage for a compression or a quality the format does not take.
bool chooseCodec(OutputFormat& out, const std::optional<std::string>& compression,
                 std::optional<int> quality, Failure& failure);

// What an output takes over from its input frame.
struct WriteOptions {
  // The input frame's header: its channel set, windows and metadata (what the
  // render leaves true) are kept. Null: RGBA at the origin, no metadata.
  const ReadInfo* source = nullptr;
  int downsample = 1;  // the source's windows are scaled by 1/downsample
  double pixelAspect = 1.0;
  bool noClobber = false;  // an existing `path` is never replaced (kExitIO)
  // The image is the source's pixels unchanged: an EXR of the same settings
  // takes them from the source file as they are coded there (bit for bit,
  // also what lossy compression left and colour where alpha is 0).
  bool copyOfSource = false;
  // A render of emissionOf(the input): its colour times its alpha is added
  // to the premultiplied colour of a premultiplied float output.
  const Image* emission = nullptr;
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
