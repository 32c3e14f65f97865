// What the command line names about image files before any is read: the
// channel types of outputs and the bound on the pixels a file may declare.
// Kept apart from ImageIO.h so that parsing the command line needs no image
// library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hzcli {

// Channel types of output files, as -d names them.
enum class FileType { UInt8, UInt16, Half, Float };
const char* fileTypeName(FileType type);
std::optional<FileType> parseFileType(const std::string& name);

// The most pixels a file may declare by default: a 32-bit world of that many
// takes 4 GiB, so a damaged or hostile header cannot exhaust the memory.
constexpr int64_t kDefaultMaxPixels = int64_t{1} << 28;

// Whether `path` names a movie file (by its extension, any case): .mov, .mp4,
// .m4v, .mkv, .mxf, .avi, .webm.
bool isMoviePath(const std::string& path);

}  // namespace hzcli
