// A signal that ends the process removes every temporary, also while other
// threads are creating theirs: none may appear after the removal began.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Interrupt.h"
#include "TempFiles.h"

namespace {

namespace fs = std::filesystem;

// Writers creating and removing temporaries in a tight loop, as encoders do.
[[noreturn]] void createForever(const std::string& dir) {
  hzcli::installInterruptHandlers();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([dir, w] {
      for (long n = 0;; ++n) {
        const std::string path = dir + "/t" + std::to_string(w) + "-" + std::to_string(n) + ".tmp";
        hzcli::TemporaryFile listed(path);
        const int fd = listed.create(O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
          close(fd);
          unlink(path.c_str());
        }
      }
    });
  }
  for (;;) pause();
}

TEST(TempFiles, EndingSignalLeavesNoTemporaryWhileOthersAreCreated) {
  char tmpl[] = "/tmp/hz-temp-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  constexpr int kTrials = 60;
  int left = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) createForever(dir);
    usleep(static_cast<useconds_t>(2000 + 300 * (trial % 10)));
    kill(pid, SIGUSR1);  // ends the process: the handler removes the temporaries
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
    for (const auto& e : fs::directory_iterator(dir)) {
      ++left;
      fs::remove(e.path());
    }
  }
  fs::remove_all(dir);
  EXPECT_EQ(left, 0) << "temporaries left in " << kTrials << " runs";
}

}  // namespace
