#include "FileType.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>

namespace hzcli {

const char* fileTypeName(FileType type) {
  switch (type) {
    case FileType::UInt8: return "uint8";
    case FileType::UInt10: return "uint10";
    case FileType::UInt12: return "uint12";
    case FileType::UInt16: return "uint16";
    case FileType::Half: return "half";
    case FileType::Float: return "float";
  }
  return "?";
}

namespace {

constexpr FileType kFileTypes[] = {FileType::UInt8,  FileType::UInt10, FileType::UInt12,
                                   FileType::UInt16, FileType::Half,   FileType::Float};

}  // namespace

std::optional<FileType> parseFileType(const std::string& name) {
  for (FileType t : kFileTypes) {
    if (name == fileTypeName(t)) return t;
  }
  return std::nullopt;
}

std::string fileTypeList() {
  std::string list;
  const size_t n = std::size(kFileTypes);
  for (size_t i = 0; i < n; ++i)
    list += std::string(i == 0 ? "" : i + 1 == n ? " or " : ", ") + fileTypeName(kFileTypes[i]);
  return list;
}

bool isMoviePath(const std::string& path) {
  static constexpr std::array<const char*, 7> kMovieExtensions = {".mov", ".mp4", ".m4v", ".mkv",
                                                                  ".mxf", ".avi", ".webm"};
  const size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return false;
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kMovieExtensions.begin(), kMovieExtensions.end(), ext) != kMovieExtensions.end();
}

}  // namespace hzcli
