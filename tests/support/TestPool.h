// A real thread pool for engine tests: fixed workers that share each run's
// indices with the calling thread. Safe for runs issued from several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HZCpuBackend.h"

namespace hztest {

class TestPool final : public hz::Parallel {
 public:
  explicit TestPool(int workers = std::max(2u, std::thread::hardware_concurrency()))
      : count_(workers) {
    // One thread fewer than workers, as the caller of run works too: TestPool{4} starts three.
    for (int i = 0; i < workers - 1; ++i) threads_.emplace_back([this] { workerLoop(); });
  }
  ~TestPool() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  int threads() const override { return count_; }

  bool run(int n, void* context, void (*task)(void*, int)) override {
    runs_.fetch_add(1);
    if (n <= 0) return true;
    // Shared ownership, because a worker may still be reading next and n after run has returned.
    auto job = std::make_shared<Job>(n, context, task);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(job);
    }
    wake_.notify_all();
    work(*job);
    std::unique_lock<std::mutex> lock(mutex_);
    // No index left to take does not mean that the tasks are finished: workers may still be using
    // context, so run waits for done.
    job->finished.wait(lock, [&] { return job->done.load() == job->n; });
    return true;
  }

  // How many run calls were made (tests check that work really went through the pool).
  int runs() const { return runs_.load(); }

 private:
  struct Job {
    Job(int count, void* c, void (*t)(void*, int)) : n(count), context(c), task(t) {}
    const int n;
    void* context;
    void (*task)(void*, int);
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::condition_variable finished;
  };

  void work(Job& job) {
    // Each index goes to one thread, and next may pass n: with n = 3, draws of 3 and above end the
    // loop.
    for (int i; (i = job.next.fetch_add(1)) < job.n;) {
      job.task(job.context, i);
      if (job.done.fetch_add(1) + 1 == job.n) {
        // Taking the lock keeps this notice from falling between the waiter's check of done and
        // its sleep, where it would be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        job.finished.notify_all();
      }
    }
  }

  void workerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      std::shared_ptr<Job> job = jobs_.front();
      // The indices are all taken, though some tasks may still run; dropping the job lets the next
      // one be served.
      if (job->next.load() >= job->n) {
        jobs_.pop_front();
        continue;
      }
      // Unlocked so that other workers can join the job, and because work locks mutex_ itself.
      lock.unlock();
      work(*job);
      lock.lock();
    }
  }

  const int count_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  std::atomic<int> runs_{0};
};

}  // namespace hztest
