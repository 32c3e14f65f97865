// The temporary files outputs are written to before their rename, kept in a
// fixed table so that a signal handler or an exit handler can remove them:
// removal takes no lock and allocates nothing (async-signal-safe).
#pragma once

#include <string>

namespace hzcli {

// Holds one path in the table for its lifetime. Claim it before the file is
// created, so that no moment exists where the file is there and unlisted.
class TemporaryFile {
 public:
  // ok() is false when the table is full or the path too long.
  explicit TemporaryFile(const std::string& path);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  bool ok() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

// Unlinks every file in the table. Async-signal-safe.
void removeTemporaries();

}  // namespace hzcli
