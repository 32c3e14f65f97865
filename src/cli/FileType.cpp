#include "FileType.h"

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
  for (FileType t : {FileType::UInt8, FileType::UInt16, FileType::Half, FileType::Float}) {
    if (name == fileTypeName(t)) return t;
  }
  return std::nullopt;
}

}  // namespace hzcli
