/*
 * Converts file types to and from their option words and recognises movie paths by extension, with
 * parseFileType searching fileTypeName's words so that both directions agree.
 */
#include "FileType.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace hzcli {

const char* fileTypeName(FileType type) {
  switch (type) {
    case FileType::UInt8: return "uint8";
    case FileType::UInt16: return "uint16";
    case FileType::Half: return "half";
    case FileType::Float: return "float";
  }
  return "?";
}

std::optional<FileType> parseFileType(const std::string& name) {
  // The match is exact, so "UINT8" gives nullopt. A new type must be added to this list as well.
  for (FileType t : {FileType::UInt8, FileType::UInt16, FileType::Half, FileType::Float}) {
    if (name == fileTypeName(t)) return t;
  }
  return std::nullopt;
}

bool isMoviePath(const std::string& path) {
  static constexpr std::array<const char*, 7> kMovieExtensions = {".mov", ".mp4", ".m4v", ".mkv",
                                                                  ".mxf", ".avi", ".webm"};
  // Stopping at '/' too keeps a dot in a folder name out: "a.mov/frame" finds the slash and is no
  // movie.
  const size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return false;
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kMovieExtensions.begin(), kMovieExtensions.end(), ext) != kMovieExtensions.end();
}

}  // namespace hzcli
