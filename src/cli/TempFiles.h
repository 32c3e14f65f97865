// The temporary files outputs are written to before their rename, kept in a
// fixed table so that a signal handler or an exit handler can remove them:
// removal takes no lock and allocates nothing (async-signal-safe).
#pragma once

#include <optional>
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

// Creates, listed in `listed`, a new temporary file beside `path`
// (".NAME.PID-N.tmp.EXT", so that the rename is atomic and the extension still
// names the format) with the usual permissions; its descriptor, or -1 with
// `why` set.
int createTemporaryBeside(const std::string& path, std::string& tmp,
                          std::optional<TemporaryFile>& listed, std::string& why);

// Renames `tmp` to `path`; with `noClobber` never over an existing file
// (atomically). False with `why` set.
bool placeTemporary(const std::string& tmp, const std::string& path, bool noClobber,
                    std::string& why);

}  // namespace hzcli
