#include "ImageIO.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/parallel.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "CliArgs.h"
#include "ExrWriter.h"
#include "TempFiles.h"

namespace hzcli {

namespace {

// Samples as read from a file: the three native types every format maps to.
enum class Sample { U8, U16, F32 };

struct FilePixels {
  int width = 0;
  int height = 0;
  Sample sample = Sample::U8;
  std::vector<uint8_t> bytes;  // RGBA
};

uint8_t* u8(Image& img) {
  return img.bytes.data();
}
uint16_t* u16(Image& img) {
  return reinterpret_cast<uint16_t*>(img.bytes.data());
}
float* f32(Image& img) {
  return reinterpret_cast<float*>(img.bytes.data());
}

// Quantises a float in [0, 1] to 0..max, rounding half up; NaN and negatives
// give 0.
template <class T>
T quantize(float v, float max) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return static_cast<T>(max);
  return static_cast<T>(std::floor(v * max + 0.5f));
}

// One channel from file range to world range (and back), rounding half up.
// The 16-bit world is 0..32768, files are 0..65535.
inline uint16_t u16FileToWorld(uint32_t v) {
  return static_cast<uint16_t>((v * 65536u + 65535u) / 131070u);
}
inline uint16_t u16WorldToFile(uint32_t w) {
  return static_cast<uint16_t>((std::min(w, 32768u) * 65535u + 16384u) >> 15);
}
inline uint8_t u16FileToU8(uint32_t v) {
  return static_cast<uint8_t>((v * 510u + 65535u) / 131070u);
}
inline uint16_t u8ToU16World(uint32_t v) {
  return static_cast<uint16_t>((v * 65536u + 255u) / 510u);
}
inline uint8_t u16WorldToU8(uint32_t w) {
  return static_cast<uint8_t>((std::min(w, 32768u) * 255u + 16384u) >> 15);
}

// dst[i] = f(src[i]) for the n channels of a picture.
template <class D, class S, class F>
void mapChannels(D* dst, const S* src, size_t n, F f) {
  for (size_t i = 0; i < n; ++i) dst[i] = f(src[i]);
}

size_t sampleBytes(Sample s) {
  return s == Sample::U8 ? 1 : s == Sample::U16 ? 2 : 4;
}

// Converts in place when the two channel types have the same size (the usual
// case: the world depth follows the file), else into a new image. The
// conversions read each channel before writing it, so in place is safe.
Image toWorld(FilePixels&& in, int depth) {
  Image out;
  if (sampleBytes(in.sample) == static_cast<size_t>(depth / 8)) {
    out.width = in.width;
    out.height = in.height;
    out.depth = depth;
    out.bytes = std::move(in.bytes);
    in.bytes.clear();
  } else {
    out = Image::make(in.width, in.height, depth);
  }
  const size_t n = static_cast<size_t>(in.width) * in.height * 4;
  const uint8_t* src = in.bytes.empty() ? out.bytes.data() : in.bytes.data();
  const uint8_t* s8 = src;
  const uint16_t* s16 = reinterpret_cast<const uint16_t*>(src);
  const float* s32 = reinterpret_cast<const float*>(src);
  switch (in.sample) {
    case Sample::U8:
      if (depth == 16)
        mapChannels(u16(out), s8, n, [](uint32_t v) { return u8ToU16World(v); });
      else if (depth == 32)
        mapChannels(f32(out), s8, n, [](uint8_t v) { return v / 255.0f; });
      break;
    case Sample::U16:
      if (depth == 8)
        mapChannels(u8(out), s16, n, [](uint32_t v) { return u16FileToU8(v); });
      else if (depth == 16)
        mapChannels(u16(out), s16, n, [](uint32_t v) { return u16FileToWorld(v); });
      else
        mapChannels(f32(out), s16, n, [](uint16_t v) { return v / 65535.0f; });
      break;
    case Sample::F32:
      if (depth == 8)
        mapChannels(u8(out), s32, n, [](float v) { return quantize<uint8_t>(v, 255.0f); });
      else if (depth == 16)
        mapChannels(u16(out), s32, n, [](float v) { return quantize<uint16_t>(v, 32768.0f); });
      break;
  }
  return out;
}

// The world's channels as file samples, in place when the sizes agree.
FilePixels fromWorld(Image&& in, Sample sample) {
  FilePixels out;
  out.width = in.width;
  out.height = in.height;
  out.sample = sample;
  const size_t n = static_cast<size_t>(in.width) * in.height * 4;
  if (sampleBytes(sample) == static_cast<size_t>(in.depth / 8)) {
    out.bytes = std::move(in.bytes);
    in.bytes.clear();
  } else {
    out.bytes.resize(n * sampleBytes(sample));
  }
  const uint8_t* src = in.bytes.empty() ? out.bytes.data() : in.bytes.data();
  uint8_t* d8 = out.bytes.data();
  uint16_t* d16 = reinterpret_cast<uint16_t*>(out.bytes.data());
  float* d32 = reinterpret_cast<float*>(out.bytes.data());
  const uint16_t* s16 = reinterpret_cast<const uint16_t*>(src);
  const float* s32 = reinterpret_cast<const float*>(src);
  switch (in.depth) {
    case 8:
      if (sample == Sample::U16)
        mapChannels(d16, src, n, [](uint32_t v) { return static_cast<uint16_t>(v * 257u); });
      else if (sample == Sample::F32)
        mapChannels(d32, src, n, [](uint8_t v) { return v / 255.0f; });
      break;
    case 16:
      if (sample == Sample::U8)
        mapChannels(d8, s16, n, [](uint32_t w) { return u16WorldToU8(w); });
      else if (sample == Sample::U16)
        mapChannels(d16, s16, n, [](uint32_t w) { return u16WorldToFile(w); });
      else
        mapChannels(d32, s16, n, [](uint16_t w) { return w / 32768.0f; });
      break;
    default:
      if (sample == Sample::U8)
        mapChannels(d8, s32, n, [](float v) { return quantize<uint8_t>(v, 255.0f); });
      else if (sample == Sample::U16)
        mapChannels(d16, s32, n, [](float v) { return quantize<uint16_t>(v, 65535.0f); });
      break;
  }
  return out;
}

// Runs body(begin, end) over ranges of pixels covering [0, n) on
// OpenImageIO's pool: the per-pixel passes around the codecs would otherwise
// keep a reader or a writer on one core (about a tenth of a 4K still's time).
template <class Body>
void inParallel(size_t n, const Body& body) {
  constexpr int64_t kPixelsPerTask = int64_t{1} << 16;
  OIIO::parallel_for_chunked(0, static_cast<int64_t>(n), kPixelsPerTask,
                             [&body](int64_t begin, int64_t end) {
                               body(static_cast<size_t>(begin), static_cast<size_t>(end));
                             });
}

// Straight colour from premultiplied samples, in place. A pixel of alpha 0
// keeps its colour (nothing to divide by).
void unpremultiply(FilePixels& px) {
  const size_t n = static_cast<size_t>(px.width) * px.height;
  if (px.sample == Sample::F32) {
    float* base = reinterpret_cast<float*>(px.bytes.data());
    inParallel(n, [base](size_t begin, size_t end) {
      float* p = base + begin * 4;
      for (size_t i = begin; i < end; ++i, p += 4) {
        const float a = p[3];
        if (a > 0.0f && a != 1.0f) {
          for (int c = 0; c < 3; ++c) p[c] /= a;
        }
      }
    });
    return;
  }
  auto run = [n](auto* base, uint32_t max) {
    inParallel(n, [base, max](size_t begin, size_t end) {
      auto* p = base + begin * 4;
      for (size_t i = begin; i < end; ++i, p += 4) {
        const uint32_t a = p[3];
        if (a == 0 || a == max) continue;
        for (int c = 0; c < 3; ++c) {
          p[c] = static_cast<std::remove_reference_t<decltype(*p)>>(
              std::min<uint32_t>(max, (p[c] * max + a / 2) / a));
        }
      }
    });
  };
  if (px.sample == Sample::U8)
    run(px.bytes.data(), 255u);
  else
    run(reinterpret_cast<uint16_t*>(px.bytes.data()), 65535u);
}

// Colour times alpha, in place: premultiplied, or straight colour over black.
void premultiply(FilePixels& px) {
  const size_t n = static_cast<size_t>(px.width) * px.height;
  if (px.sample == Sample::F32) {
    float* base = reinterpret_cast<float*>(px.bytes.data());
    inParallel(n, [base](size_t begin, size_t end) {
      float* p = base + begin * 4;
      for (size_t i = begin; i < end; ++i, p += 4) {
        for (int c = 0; c < 3; ++c) p[c] *= p[3];
      }
    });
    return;
  }
  auto run = [n](auto* base, uint32_t max) {
    inParallel(n, [base, max](size_t begin, size_t end) {
      auto* p = base + begin * 4;
      for (size_t i = begin; i < end; ++i, p += 4) {
        const uint32_t a = p[3];
        if (a == max) continue;
        for (int c = 0; c < 3; ++c) {
          p[c] = static_cast<std::remove_reference_t<decltype(*p)>>((p[c] * a + max / 2) / max);
        }
      }
    });
  };
  if (px.sample == Sample::U8)
    run(px.bytes.data(), 255u);
  else
    run(reinterpret_cast<uint16_t*>(px.bytes.data()), 65535u);
}

// Whether any pixel is not fully opaque.
bool alphaBelowFull(const FilePixels& px) {
  const size_t n = static_cast<size_t>(px.width) * px.height;
  auto any = [n](const auto* p, auto full) {
    for (size_t i = 0; i < n; ++i) {
      if (!(p[i * 4 + 3] >= full)) return true;
    }
    return false;
  };
  switch (px.sample) {
    case Sample::U8: return any(px.bytes.data(), uint8_t{255});
    case Sample::U16:
      return any(reinterpret_cast<const uint16_t*>(px.bytes.data()), uint16_t{65535});
    case Sample::F32: return any(reinterpret_cast<const float*>(px.bytes.data()), 1.0f);
  }
  return false;
}

// The channels of RGBA (0 R .. 3 A) an output of a file with `channels`
// keeps, in order: grey is R, grey and alpha R and A.
std::vector<int> keptChannels(int channels, bool formatHasAlpha) {
  std::vector<int> kept = channels == 1   ? std::vector<int>{0}
                          : channels == 2 ? std::vector<int>{0, 3}
                          : channels == 3 ? std::vector<int>{0, 1, 2}
                                          : std::vector<int>{0, 1, 2, 3};
  if (!formatHasAlpha) kept.erase(std::remove(kept.begin(), kept.end(), 3), kept.end());
  return kept;
}

// RGBA samples to the `kept` channels, in place.
void selectChannels(FilePixels& px, const std::vector<int>& kept) {
  const size_t cs = sampleBytes(px.sample);
  const size_t n = static_cast<size_t>(px.width) * px.height;
  const size_t k = kept.size();
  uint8_t* b = px.bytes.data();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < k; ++j)
      std::memmove(b + (i * k + j) * cs, b + (i * 4 + kept[j]) * cs, cs);
  }
  px.bytes.resize(n * k * cs);
}

// Attributes an output does not take from its input: the reader's and the
// codecs' notes on how the file was stored, and what is set anew.
bool carried(const std::string& name, bool resized) {
  static const char* const kStoragePrefixes[] = {
      "oiio:", "tiff:", "png:", "jpeg:", "openexr:", "dpx:", "thumbnail_"};
  static const char* const kSetAnew[] = {"compression", "planarconfig", "Software",
                                         "PixelAspectRatio"};
  static const char* const kSizes[] = {"Exif:PixelXDimension", "Exif:PixelYDimension"};
  for (const char* p : kStoragePrefixes) {
    if (name.rfind(p, 0) == 0) return false;
  }
  for (const char* n : kSetAnew) {
    if (name == n) return false;
  }
  for (const char* n : kSizes) {
    if (resized && name == n) return false;
  }
  return true;
}

int floorDiv(int a, int n) {
  return a >= 0 ? a / n : -((-a + n - 1) / n);
}

// The source's channel names, windows and metadata on an output's header.
void placeAsSource(const ReadInfo& source, const std::vector<int>& kept, int downsample,
                   OIIO::ImageSpec& header) {
  if (static_cast<int>(source.channelNames.size()) == source.channels) {
    for (size_t j = 0; j < kept.size(); ++j) {
      // Grey and alpha files name their alpha second.
      const size_t at = source.channels == 2 && kept[j] == 3 ? 1 : static_cast<size_t>(kept[j]);
      if (!source.channelNames[at].empty()) header.channelnames[j] = source.channelNames[at];
    }
  }
  const int n = downsample;
  header.x = floorDiv(source.x, n);
  header.y = floorDiv(source.y, n);
  if (source.fullWidth > 0 && source.fullHeight > 0) {
    header.full_x = floorDiv(source.fullX, n);
    header.full_y = floorDiv(source.fullY, n);
    header.full_width = (source.fullWidth + n - 1) / n;
    header.full_height = (source.fullHeight + n - 1) / n;
  }
  for (const OIIO::ParamValue& p : source.metadata) {
    if (carried(p.name().string(), n != 1)) header.extra_attribs.push_back(p);
  }
}

// A library's error text on one line: its lines joined by "; ".
std::string trimmed(std::string e) {
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  for (size_t at = e.find('\n'); at != std::string::npos; at = e.find('\n', at))
    e.replace(at, 1, "; ");
  return e;
}

std::string oiioError(const std::string& fallback) {
  std::string e = trimmed(OIIO::geterror());
  return e.empty() ? fallback : e;
}

// Spreads the channels of a file with `nch` channels (alpha at `alpha`, or
// none) into RGBA.
template <class T>
void toRgba(const T* src, int nch, int alpha, size_t n, T opaque, T* dst) {
  for (size_t i = 0; i < n; ++i, src += nch, dst += 4) {
    if (nch < 3 || (nch == 3 && alpha >= 0)) {
      dst[0] = dst[1] = dst[2] = src[0];  // grey
    } else {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
    dst[3] = alpha >= 0 ? src[alpha] : opaque;
  }
}

// 8-bit files make 8-bit worlds, 16-bit files 16-bit, the rest (half, float,
// and any other type) 32-bit.
int depthOf(const OIIO::ImageSpec& header) {
  if (header.format.basetype == OIIO::TypeDesc::UINT8) return 8;
  if (header.format.basetype == OIIO::TypeDesc::UINT16) return 16;
  return 32;
}

double aspectOf(const OIIO::ImageSpec& header) {
  const float aspect = header.get_float_attribute("PixelAspectRatio", 1.0f);
  return std::isfinite(aspect) && aspect > 0.0f ? aspect : 1.0;
}

std::optional<FileType> fileTypeOf(const OIIO::ImageSpec& header) {
  switch (header.format.basetype) {
    case OIIO::TypeDesc::UINT8: return FileType::UInt8;
    case OIIO::TypeDesc::UINT16: return FileType::UInt16;
    case OIIO::TypeDesc::HALF: return FileType::Half;
    case OIIO::TypeDesc::FLOAT: return FileType::Float;
    default: return std::nullopt;
  }
}

// The alpha channel among the first `nch` (at most 4) channels, or -1.
int alphaOf(const OIIO::ImageSpec& header, int nch) {
  int alpha = header.alpha_channel;
  if (alpha >= nch) alpha = -1;
  if (alpha < 0 && nch == 2) alpha = 1;  // grey and alpha
  if (alpha < 0 && nch == 4) alpha = 3;
  return alpha;
}

// What the header says of the file, pixels aside.
void describe(const OIIO::ImageSpec& header, ReadInfo& info) {
  info = ReadInfo{};
  info.width = header.width;
  info.height = header.height;
  info.fileDepth = depthOf(header);
  info.fileType = fileTypeOf(header);
  info.pixelAspect = aspectOf(header);
  const int nch = std::min(header.nchannels, 4);
  const int alpha = alphaOf(header, nch);
  auto name = [&](int c) {
    return c < static_cast<int>(header.channelnames.size()) ? header.channelnames[c]
                                                            : std::string();
  };
  // Three channels with one of them alpha (grey, alpha and another) become
  // RGBA; every other layout is kept as it is.
  const bool odd = nch == 3 && alpha >= 0;
  info.channels = odd ? 4 : nch;
  if (!odd) {
    for (int c = 0; c < nch; ++c) info.channelNames.push_back(name(c));
  }
  for (int c = nch; c < header.nchannels; ++c) info.droppedChannels.push_back(name(c));
  info.x = header.x;
  info.y = header.y;
  info.fullX = header.full_x;
  info.fullY = header.full_y;
  info.fullWidth = header.full_width;
  info.fullHeight = header.full_height;
  info.metadata = header.extra_attribs;
}

bool anyNonFinite(const FilePixels& px) {
  if (px.sample != Sample::F32) return false;
  const float* base = reinterpret_cast<const float*>(px.bytes.data());
  std::atomic<bool> found{false};
  inParallel(px.bytes.size() / sizeof(float) / 4, [base, &found](size_t begin, size_t end) {
    bool any = false;
    for (size_t i = begin * 4; i < end * 4; ++i) any |= !std::isfinite(base[i]);
    if (any) found.store(true, std::memory_order_relaxed);
  });
  return found.load();
}

constexpr int kJpegMaxSide = 65500;

bool withinLimit(const OIIO::ImageSpec& header, const std::string& path, int64_t maxPixels,
                 Failure& failure) {
  const int64_t pixels = static_cast<int64_t>(header.width) * header.height;
  if (pixels <= maxPixels) return true;
  return fail(failure, kExitIO,
              "cannot read " + path + ": it declares " + std::to_string(header.width) + " x " +
                  std::to_string(header.height) + " pixels, more than " +
                  std::to_string(maxPixels) + " (--max-pixels)");
}

// The encoder's bytes on their way to the temporary file. A failed write (a
// full disk) is remembered and not reported to the encoder: some codec
// libraries end the process on a write error, and others lose it. The writer
// checks failure() once the encoder is done.
class FileSink final : public OIIO::Filesystem::IOProxy {
 public:
  FileSink(const std::string& path, int fd) : IOProxy(path, Write), fd_(fd) {}
  const char* proxytype() const override { return "file-sink"; }
  size_t write(const void* buf, size_t size) override {
    pwrite(buf, size, m_pos);
    m_pos += static_cast<int64_t>(size);
    return size;
  }
  size_t pwrite(const void* buf, size_t size, int64_t offset) override {
    const char* p = static_cast<const char*>(buf);
    for (size_t done = 0; done < size && failure_ == 0;) {
      const ssize_t n = ::pwrite(fd_, p + done, size - done, offset + static_cast<int64_t>(done));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        failure_ = n == 0 ? EIO : errno;
      }
    }
    end_ = std::max(end_, offset + static_cast<int64_t>(size));
    return size;
  }
  size_t pread(void* buf, size_t size, int64_t offset) override {
    const ssize_t n = ::pread(fd_, buf, size, offset);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  size_t read(void* buf, size_t size) override {
    const size_t n = pread(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t size() const override { return static_cast<size_t>(end_); }
  // The errno of the first write that failed, or 0.
  int failure() const { return failure_; }
  // Every byte the encoder wrote is on disk: the file has the size written
  // and reaches the storage. Sets failure() otherwise.
  bool settle() {
    struct stat st = {};
    if (failure_ == 0 && fstat(fd_, &st) != 0) failure_ = errno;
    if (failure_ == 0 && st.st_size != end_) failure_ = EIO;
    if (failure_ == 0 && fsync(fd_) != 0) failure_ = errno;
    return failure_ == 0;
  }

 private:
  int fd_;
  int failure_ = 0;
  int64_t end_ = 0;
};

// Re-reads the header of a written file: what the encoder left is a file of
// the size and channels meant.
bool headerMatches(const std::string& path, const OIIO::ImageSpec& meant) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) {
    OIIO::geterror();  // the reason is ours to give
    return false;
  }
  const OIIO::ImageSpec& got = in->spec();
  return got.width == meant.width && got.height == meant.height && got.nchannels == meant.nchannels;
}

std::string lowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

bool probeImage(const std::string& path, ReadInfo& info, Failure& failure, int64_t maxPixels) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return fail(failure, kExitIO, "cannot read " + path + ": no such file");
  }
  auto in = OIIO::ImageInput::open(path);
  if (!in) {
    return fail(failure, kExitIO, "cannot read " + path + ": " + oiioError("unsupported format"));
  }
  const OIIO::ImageSpec& header = in->spec();
  if (!withinLimit(header, path, maxPixels, failure)) return false;
  describe(header, info);
  info.format = in->format_name();
  return true;
}

bool threadedCodec(const std::string& format) {
  return format == "openexr";
}

bool readImage(const std::string& path, int depth, Image& out, ReadInfo* info, Failure& failure,
               int64_t maxPixels) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return fail(failure, kExitIO, "cannot read " + path + ": no such file");
  }
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) {
    return fail(failure, kExitIO, "cannot read " + path + ": " + oiioError("unsupported format"));
  }
  const OIIO::ImageSpec& header = in->spec();
  if (header.deep || header.nchannels < 1 || header.width <= 0 || header.height <= 0) {
    return fail(failure, kExitIO, "cannot read " + path + ": not a flat colour image");
  }
  if (!withinLimit(header, path, maxPixels, failure)) return false;
  FilePixels px;
  px.width = header.width;
  px.height = header.height;
  px.bytes = std::move(out.bytes);  // reuse the caller's storage: no fresh pages
  out.bytes.clear();
  const int fileDepth = depthOf(header);
  px.sample = fileDepth == 8 ? Sample::U8 : fileDepth == 16 ? Sample::U16 : Sample::F32;
  const OIIO::TypeDesc readType = px.sample == Sample::U8    ? OIIO::TypeDesc::UINT8
                                  : px.sample == Sample::U16 ? OIIO::TypeDesc::UINT16
                                                             : OIIO::TypeDesc::FLOAT;
  const int nch = std::min(header.nchannels, 4);
  const int alpha = alphaOf(header, nch);
  const size_t n = static_cast<size_t>(px.width) * px.height;
  const size_t size = readType.size();
  if (nch == 4 && alpha == 3) {
    px.bytes.resize(n * 4 * size);
    if (!in->read_image(0, 0, 0, 4, readType, px.bytes.data())) {
      return fail(failure, kExitIO, "cannot read " + path + ": " + trimmed(in->geterror()));
    }
  } else {
    std::vector<uint8_t> raw(n * nch * size);
    if (!in->read_image(0, 0, 0, nch, readType, raw.data())) {
      return fail(failure, kExitIO, "cannot read " + path + ": " + trimmed(in->geterror()));
    }
    px.bytes.resize(n * 4 * size);
    switch (px.sample) {
      case Sample::U8: toRgba<uint8_t>(raw.data(), nch, alpha, n, 255, px.bytes.data()); break;
      case Sample::U16:
        toRgba<uint16_t>(reinterpret_cast<const uint16_t*>(raw.data()), nch, alpha, n, 65535,
                         reinterpret_cast<uint16_t*>(px.bytes.data()));
        break;
      case Sample::F32:
        toRgba<float>(reinterpret_cast<const float*>(raw.data()), nch, alpha, n, 1.0f,
                      reinterpret_cast<float*>(px.bytes.data()));
        break;
    }
  }
  // Readers of damaged files may return what they decoded and only note the
  // damage: such a frame is not rendered.
  if (in->has_error()) {
    return fail(failure, kExitIO, "cannot read " + path + ": " + trimmed(in->geterror()));
  }
  const std::string format = in->format_name();
  const bool declaredStraight = header.get_int_attribute("oiio:UnassociatedAlpha", 0) == 1;
  if (alpha >= 0 && (format == "openexr" || (format == "tiff" && !declaredStraight))) {
    unpremultiply(px);
  }
  if (info) {
    describe(header, *info);
    info->format = format;
    info->nonFinite = anyNonFinite(px);
  }
  out = toWorld(std::move(px), depth == 0 ? fileDepth : depth);
  return true;
}

bool outputFormatFor(const std::string& path, int depth, std::optional<FileType> requested,
                     OutputFormat& out, Failure& failure, std::optional<FileType> inputType) {
  struct Known {
    const char* ext;
    const char* format;
    std::vector<FileType> types;  // what the format holds; the first is the fallback
  };
  using T = FileType;
  static const std::vector<Known> known = {
      {".png", "png", {T::UInt16, T::UInt8}},
      {".tif", "tiff", {T::Float, T::UInt8, T::UInt16}},
      {".tiff", "tiff", {T::Float, T::UInt8, T::UInt16}},
      {".exr", "openexr", {T::Half, T::Float}},
      {".jpg", "jpeg", {T::UInt8}},
      {".jpeg", "jpeg", {T::UInt8}},
      {".dpx", "dpx", {T::UInt16, T::UInt8, T::Float}},
  };
  const std::string ext = lowerExtension(path);
  const Known* k = nullptr;
  for (const Known& c : known) {
    if (ext == c.ext) k = &c;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return fail(failure, kExitUsage,
                "OUTPUT " + path + " is a folder: name a file in it, e.g. " +
                    (std::filesystem::path(path) / "out.png").string());
  }
  if (!k && ext.empty()) {
    return fail(failure, kExitIO,
                "cannot write " + path +
                    ": no extension to choose the format by (use .png, .tif, .exr, .jpg or .dpx)");
  }
  if (!k) {
    return fail(failure, kExitIO,
                "cannot write " + path + ": unsupported format \"" + ext +
                    "\" (use .png, .tif, .exr, .jpg or .dpx)");
  }
  out.format = k->format;
  out.alpha = out.format != "jpeg";
  out.premultiply = out.format == "openexr";
  auto holds = [k](FileType t) {
    return std::find(k->types.begin(), k->types.end(), t) != k->types.end();
  };
  if (requested) {
    if (!holds(*requested)) {
      std::string list;
      for (FileType t : k->types) list += std::string(list.empty() ? "" : ", ") + fileTypeName(t);
      return fail(failure, kExitUsage,
                  std::string("-d ") + fileTypeName(*requested) + ": " + out.format +
                      " files hold " + list);
    }
    out.type = *requested;
    return true;
  }
  // A file-to-file tool keeps the input's type: a float EXR stays float.
  if (inputType && holds(*inputType)) {
    out.type = *inputType;
    return true;
  }
  FileType want = depth == 8 ? T::UInt8 : depth == 16 ? T::UInt16 : T::Float;
  // Where the format lacks the world's type, keep the world's precision:
  // half holds 8 bits exactly, float holds 16.
  if (out.format == "openexr") want = depth == 16 ? T::Float : T::Half;
  out.type = holds(want) ? want : k->types.front();
  return true;
}

void useCodecThreads(int threads) {
  OIIO::attribute("threads", threads);
  OIIO::attribute("exr_threads", threads);
  useExrThreads(threads);
}

bool writeImage(const std::string& path, Image image, const OutputFormat& format,
                const WriteOptions& options, Failure& failure, std::vector<uint8_t>* spare,
                bool* alphaDropped) {
  const Sample sample = format.type == FileType::UInt8    ? Sample::U8
                        : format.type == FileType::UInt16 ? Sample::U16
                                                          : Sample::F32;
  const int width = image.width, height = image.height;
  // libjpeg ends the process on a frame it cannot hold: refuse it here.
  if (format.format == "jpeg" && (width > kJpegMaxSide || height > kJpegMaxSide)) {
    return fail(failure, kExitIO,
                "cannot write " + path + ": JPEG holds at most " + std::to_string(kJpegMaxSide) +
                    " pixels a side, the frame is " + std::to_string(width) + " x " +
                    std::to_string(height));
  }
  const ReadInfo* source = options.source;
  FilePixels px = fromWorld(std::move(image), sample);
  if (format.premultiply) premultiply(px);
  const std::vector<int> kept = keptChannels(source ? source->channels : 4, format.alpha);
  const bool keepsAlpha = std::find(kept.begin(), kept.end(), 3) != kept.end();
  if (!keepsAlpha) {
    const bool partial = alphaBelowFull(px);
    if (alphaDropped) *alphaDropped = partial;
    if (partial && !format.premultiply) premultiply(px);
  }
  if (kept.size() < 4) selectChannels(px, kept);
  const int nch = static_cast<int>(kept.size());
  const OIIO::TypeDesc srcType = sample == Sample::U8    ? OIIO::TypeDesc::UINT8
                                 : sample == Sample::U16 ? OIIO::TypeDesc::UINT16
                                                         : OIIO::TypeDesc::FLOAT;
  const OIIO::TypeDesc fileType = format.type == FileType::Half ? OIIO::TypeDesc::HALF : srcType;
  OIIO::ImageSpec header(width, height, nch, fileType);
  if (source) placeAsSource(*source, kept, options.downsample, header);
  if (keepsAlpha) {
    header.alpha_channel = nch - 1;
    if (!format.premultiply) header.attribute("oiio:UnassociatedAlpha", 1);
  }
  if (options.pixelAspect != 1.0)
    header.attribute("PixelAspectRatio", static_cast<float>(options.pixelAspect));
  header.attribute("Software", toolName());
  if (format.format == "png") {
    // zlib level 3 with the Paeth filter alone: three times faster than the
    // usual level 6 with every filter tried, for files about half again as
    // large, so that encoding keeps up with the renders.
    header.attribute("png:compressionLevel", 3);
    header.attribute("png:filter", 0x80);
  }

  // The temporary file sits beside the target, so the rename is atomic; it is
  // created with the usual permissions (0666 less the umask) that the target
  // then keeps. It is listed for removal before it exists.
  std::string tmp, why;
  std::optional<TemporaryFile> listed;
  const int fd = createTemporaryBeside(path, tmp, listed, why);
  if (fd < 0) return fail(failure, kExitIO, "cannot write " + path + ": " + why);
  FileSink sink(tmp, fd);
  bool ok = false;
  if (format.format == "openexr" && sample == Sample::F32) {
    ok = writeExr(sink, header, reinterpret_cast<float*>(px.bytes.data()), why);
  } else {
    auto out = OIIO::ImageOutput::create(format.format);
    ok = out && out->set_ioproxy(&sink) && out->open(tmp, header) &&
         out->write_image(srcType, px.bytes.data()) && !out->has_error();
    if (!ok) why = out ? out->geterror() : oiioError("no writer for " + format.format);
    // The error state is not read after close(): the TIFF writer notes there a
    // failed Exif directory on every file and still writes it whole.
    if (out && !out->close() && ok) {
      ok = false;
      why = out->geterror();
    }
  }
  // The encoder's own errors come first: a write it lost is only the cause.
  if (!sink.settle() && (ok || why.empty())) {
    ok = false;
    why = std::strerror(sink.failure());
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    why = std::strerror(errno);
  }
  if (ok && !headerMatches(tmp, header)) {
    ok = false;
    why = "the file written does not read back";
  }
  if (ok && !placeTemporary(tmp, path, options.noClobber, why)) ok = false;
  if (spare) *spare = std::move(px.bytes);
  if (!ok) {
    unlink(tmp.c_str());
    return fail(failure, kExitIO, "cannot write " + path + ": " + trimmed(why));
  }
  return true;
}

Image worldFromSamples(int width, int height, bool sixteenBits, std::vector<uint8_t>&& samples,
                       int depth) {
  FilePixels px{width, height, sixteenBits ? Sample::U16 : Sample::U8, std::move(samples)};
  return toWorld(std::move(px), depth);
}

std::vector<uint8_t> samplesFromWorld(Image&& world, bool sixteenBits, bool overBlack,
                                      bool* alphaDropped) {
  FilePixels px = fromWorld(std::move(world), sixteenBits ? Sample::U16 : Sample::U8);
  if (overBlack && alphaBelowFull(px)) {
    if (alphaDropped) *alphaDropped = true;
    premultiply(px);
  }
  return std::move(px.bytes);
}

}  // namespace hzcli
