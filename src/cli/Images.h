// The image library, hazeloom-images.so beside the binary: the commands that
// read or write images (render, also with -n, and demo) with everything under
// them. The binary loads it for those alone, so a command that decodes nothing
// starts without binding the image codecs' hundreds of shared libraries. The
// library holds its own copy of the command's code and exports nothing but
// its entry, so neither copy can stand in for the other's.
#pragma once

#include <cstddef>

#include "CliArgs.h"

namespace hzcli {

constexpr const char* kImagesFile = "hazeloom-images.so";
constexpr const char* kImagesEntryName = "hazeloom_images_run";

// Runs args.command (Render, Demo or Farm) and returns the exit code. `argsSize` is
// the caller's sizeof(CliArgs): a library of another build is refused rather
// than misread.
using ImagesEntry = int (*)(const CliArgs& args, std::size_t argsSize);

}  // namespace hzcli
