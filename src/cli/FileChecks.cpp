/*
 * Vets an input file around its opening by OpenImageIO. checkInputFile comes first: it reads the
 * head of the file and names the format from the content. That name selects the reader in
 * openInput and tells checkDeclaredData whether there is a length to verify. An empty name leaves
 * the choice of reader to the library, which happens only once openAnyFormat has set the shared
 * flag. checkDeclaredData and checkPixelAspect judge header values, so they belong after the
 * header is read.
 */
#include "FileChecks.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "CliArgs.h"

namespace hzcli {

namespace {

// One setting for the whole process, atomic so that threads checking files may read it while
// another sets it.
std::atomic<bool> g_anyFormat{false};

// Enough of a file to tell its format, and a DPX file's whole header.
constexpr size_t kHeadBytes = 2048;

using Head = std::array<uint8_t, kHeadBytes>;

// The `got` test keeps a short file from being matched against the zeros that fill the rest of the
// buffer.
bool startsWith(const Head& head, size_t got, const char* magic, size_t n) {
  return got >= n && std::memcmp(head.data(), magic, n) == 0;
}

// Low byte first: 0x80 0x07 gives 0x0780, or 1920. The caller makes sure that at + 1 lies inside
// the head.
uint16_t le16(const Head& h, size_t at) {
  return static_cast<uint16_t>(h[at] | h[at + 1] << 8);
}

// A Targa file has no signature: its header's fields must make sense.
bool plausibleTarga(const Head& h, size_t got) {
  constexpr size_t kHeader = 18;
  if (got < kHeader) return false;
  const uint8_t mapType = h[1], imageType = h[2], depth = h[16];
  // Types 1 and 9 index a colour map and so must have one; the direct types may carry a map or
  // not. Image type 0, a file without an image, fits neither group and is refused.
  const bool colourMapped = imageType == 1 || imageType == 9;
  const bool direct = imageType == 2 || imageType == 3 || imageType == 10 || imageType == 11;
  const bool depthOk = depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
  return (mapType == 0 || mapType == 1) && (colourMapped ? mapType == 1 : direct) && depthOk &&
         le16(h, 12) > 0 && le16(h, 14) > 0;
}

// OpenImageIO's name of the format the content shows, or empty.
std::string formatOfContent(const Head& h, size_t got) {
  struct Magic {
    const char* bytes;
    size_t n;
    const char* format;
  };
  // The lengths are written out because some signatures contain a zero byte, where strlen would
  // stop early.
  static const Magic kMagics[] = {
      {"\x89PNG\r\n\x1a\n", 8, "png"},
      {"\xff\xd8\xff", 3, "jpeg"},
      {"II*\0", 4, "tiff"},
      {"MM\0*", 4, "tiff"},
      {"II+\0", 4, "tiff"},
      {"MM\0+", 4, "tiff"},  // BigTIFF
      {"v/1\x01", 4, "openexr"},
      {"SDPX", 4, "dpx"},
      {"XPDS", 4, "dpx"},
      {"BM", 2, "bmp"},
      {"#?RADIANCE", 10, "hdr"},
      {"#?RGBE", 6, "hdr"},
  };
  for (const Magic& m : kMagics)
    if (startsWith(h, got, m.bytes, m.n)) return m.format;
  // Netpbm: "P1" ... "P6" and a blank (the bench and ffmpeg pipelines use it).
  if (got >= 3 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6' && std::isspace(h[2])) return "pnm";
  // Tried last because it is the weakest test: bytes that merely look like a Targa header must not
  // override a real signature.
  return plausibleTarga(h, got) ? "targa" : "";
}

// A file shorter than the head sets the stream's fail bit, but gcount still tells how much
// arrived. A file that cannot be opened gives 0.
size_t readHead(const std::string& path, Head& head) {
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  return static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0));
}

// A DPX header's fields, in the file's byte order.
struct DpxHeader {
  // A reference, so the head must outlive this object.
  const Head& h;
  bool big;
  uint32_t u32(size_t at) const {
    // Widened to 32 unsigned bits before shifting, since a byte of 0x80 or more shifted by 24
    // would overflow an int. Bytes 00 00 07 80 give 1920 when `big`.
    const uint32_t b0 = h[at], b1 = h[at + 1], b2 = h[at + 2], b3 = h[at + 3];
    return big ? b0 << 24 | b1 << 16 | b2 << 8 | b3 : b3 << 24 | b2 << 16 | b1 << 8 | b0;
  }
  uint16_t u16(size_t at) const {
    return static_cast<uint16_t>(big ? h[at] << 8 | h[at + 1] : h[at + 1] << 8 | h[at]);
  }
};

constexpr uint32_t kDpxUndefined = 0xFFFFFFFFu;

// Components per pixel of a DPX element's descriptor; 0 when not known here.
int dpxComponents(int descriptor) {
  switch (descriptor) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 8: return 1;    // one channel
    case 100: return 2;  // CbYCrY
    case 50:
    case 101:
    case 102: return 3;  // RGB, CbYACrYA, CbYCr
    case 51:
    case 52:
    case 103: return 4;  // RGBA, ABGR, CbYCrA
    default: return 0;
  }
}

// The least number of bytes the first image element's data can take, or 0
// when the header does not say (an unknown layout, or run-length coded data).
uint64_t dpxLeastDataEnd(const Head& head, size_t got) {
  // The fields read below end at byte 812, so this one test covers them all.
  constexpr size_t kElementEnd = 820;
  if (got < kElementEnd) return 0;
  // The signature shows the byte order: "SDPX" is big-endian, "XPDS" little-endian.
  const DpxHeader d{head, head[0] == 'S'};
  const uint64_t width = d.u32(772), height = d.u32(776);
  const int components = dpxComponents(head[800]);
  const int bits = head[803];
  const int packing = d.u16(804);
  const int encoding = d.u16(806);
  if (width == kDpxUndefined || height == kDpxUndefined || components == 0 || encoding != 0)
    return 0;
  uint64_t offset = d.u32(808);
  // When the element names no data offset of its own, the file header's general one at byte 4 is
  // used.
  if (offset == kDpxUndefined || offset == 0) offset = d.u32(4);
  if (offset == kDpxUndefined) return 0;
  const uint64_t samples = width * height * static_cast<uint64_t>(components);
  uint64_t bytes = 0;
  switch (bits) {
    case 1:
    case 8:
    case 16:
    case 32:
    // Rounds up to whole bytes: 10 samples of 1 bit take (10 + 7) / 8 = 2.
    case 64: bytes = (samples * static_cast<uint64_t>(bits) + 7) / 8; break;
    case 10:  // filled: three samples to a 32-bit word; packed: bit after bit
      // For 1920 x 1080 RGB, 6220800 samples take 8294400 bytes filled and 7776000 packed. A last
      // word that is only partly used still counts in full.
      bytes = packing != 0 ? (samples + 2) / 3 * 4 : (samples * 10 + 7) / 8;
      break;
    case 12:  // filled: one sample to 16 bits
      bytes = packing != 0 ? samples * 2 : (samples * 12 + 7) / 8;
      break;
    default: return 0;
  }
  // Padding at the ends of rows is not counted, so the result is a lower bound and a complete file
  // may be longer.
  return offset + bytes;
}

}  // namespace

void openAnyFormat(bool any) {
  g_anyFormat.store(any);
}

bool checkInputFile(const std::string& path, std::string& format, Failure& failure) {
  // Cleared first, so `format` is empty after any failure.
  format.clear();
  struct stat st = {};
  // stat follows symbolic links, so a link to a regular file passes.
  if (stat(path.c_str(), &st) != 0) {
    return fail(failure, kExitIO,
                "cannot read " + path + ": " +
                    (errno == ENOENT ? std::string("no such file") : std::strerror(errno)));
  }
  // Must come before readHead: opening a FIFO would wait for a writer.
  if (!S_ISREG(st.st_mode)) {
    return fail(failure, kExitIO,
                "cannot read " + path + ": " +
                    (S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file"));
  }
  Head head{};
  const size_t got = readHead(path, head);
  format = formatOfContent(head, got);
  if (!format.empty() || g_anyFormat.load()) return true;
  return fail(failure, kExitIO,
              "cannot read " + path +
                  ": not a PNG, TIFF, OpenEXR, JPEG, DPX, BMP, Radiance HDR, Targa or Netpbm file "
                  "(--any-format opens the other formats OpenImageIO reads)");
}

std::unique_ptr<OIIO::ImageInput> openInput(const std::string& path, const std::string& format,
                                            const OIIO::ImageSpec& config, std::string& why) {
  // open() chooses a reader and opens the file in one step, while create() only makes the named
  // reader. That is why the second case still needs the open call below.
  std::unique_ptr<OIIO::ImageInput> in =
      format.empty() ? OIIO::ImageInput::open(path, &config) : OIIO::ImageInput::create(format);
  if (!in) {
    // Without a reader object the reason is in the library's global error; once one exists, it
    // holds its own.
    why = readFailure(OIIO::geterror());
    return nullptr;
  }
  if (format.empty()) return in;
  OIIO::ImageSpec header;
  if (!in->open(path, header, config)) {
    why = readFailure(in->geterror());
    return nullptr;
  }
  return in;
}

bool checkDeclaredData(const std::string& path, const std::string& format, Failure& failure) {
  if (format != "dpx") return true;
  Head head{};
  const size_t got = readHead(path, head);
  const uint64_t least = dpxLeastDataEnd(head, got);
  struct stat st = {};
  // An unknown layout or a failed stat lets the file pass, which leaves the verdict to the reader.
  if (least == 0 || stat(path.c_str(), &st) != 0) return true;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size >= least) return true;
  return fail(failure, kExitIO,
              "cannot read " + path + ": the file is cut short (" + std::to_string(size) +
                  " bytes, its image data need " + std::to_string(least) + ")");
}

bool checkPixelAspect(const std::string& path, double aspect, Failure& failure) {
  if (validPixelAspect(aspect)) return true;
  char value[32];
  // "%g" also prints infinity and NaN as words, so the message stays readable for such values.
  std::snprintf(value, sizeof value, "%g", aspect);
  return fail(failure, kExitIO,
              "cannot read " + path + ": its pixel aspect " + value +
                  " is not a ratio above 0 and at most " +
                  std::to_string(static_cast<int>(kMaxPixelAspect)) +
                  " (--pixel-aspect sets another)");
}

std::string readFailure(const std::string& readerText) {
  return readerText.empty() ? "the file is damaged or cut short" : readerText;
}

}  // namespace hzcli
