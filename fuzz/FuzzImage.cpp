// libFuzzer target: the command's reading of an image file, as `render` reads
// every input (the checks around the readers, then the reader of the format
// the content shows). Its corpus starts from the committed seeds, a small file
// of each format (tests/cli/fuzz-seeds). A read either fails with a message
// or gives a world of the size the header declared; the sanitizers catch the
// rest.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ImageIO.h"

namespace {

// Far above any seed, far below what a declared size could make us allocate.
constexpr int64_t kMaxPixels = 1000000;

const std::string& scratchPath() {
  static const std::string path = "/tmp/hz_fuzz_image." + std::to_string(getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchPath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  std::fclose(f);
  if (!written) return 0;
  hzcli::Image image;
  hzcli::ReadInfo info;
  hzcli::Failure failure;
  if (hzcli::readImage(path, 0, image, &info, failure, kMaxPixels)) {
    const size_t expected = static_cast<size_t>(image.width) * image.height * 4 *
                            static_cast<size_t>(image.bytesPerChannel());
    if (image.width != info.width || image.height != info.height || image.bytes.size() != expected)
      std::abort();
  } else if (failure.message.empty() || failure.code != hzcli::kExitIO) {
    std::abort();
  }
  return 0;
}
