// The temporary files outputs are written to before their rename, kept in a
// fixed table so that a signal handler or an exit handler can remove them:
// removal takes no lock and allocates nothing (async-signal-safe), and no
// temporary is created once removal has begun.
#pragma once

#include <sys/types.h>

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
  // Creates the file (open(2) with `flags` and `mode`). Once the process has
  // begun removing its temporaries (a signal or exit ending it) nothing is
  // created: -1 with EINTR.
  int create(int flags, mode_t mode);

 private:
  int slot_ = -1;
};

// Stops further creation and unlinks every file in the table, waiting briefly
// for a creation under way. Async-signal-safe; for a process that is ending.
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
