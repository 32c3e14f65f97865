// The worker threads behind iterate_generic, and how many there are by default.
#include <algorithm>
#include <exception>

#include "HZAffinity.h"
#include "HZHostInternal.h"

namespace hzhost {

int defaultThreads() {
  return static_cast<int>(std::max(hzbase::cpusAllowed(), 1u));
}

}  // namespace hzhost

namespace hzhost::detail {

struct Pool::Job {
  A_long n = 0;
  void* refcon = nullptr;
  IterateFn fn = nullptr;
  PF_ProgressInfo* scope = nullptr;
  std::atomic<A_long> next{0};
  std::atomic<PF_Err> err{PF_Err_NONE};
  // The first item's exception, caught on the thread that ran it; the caller
  // throws it again once no worker is inside the job.
  std::atomic<bool> threw{false};
  std::exception_ptr thrown;
  int users = 0;  // workers inside runItems; guarded by the pool's mutex
};

Pool::Pool(int threads) {
  const int workers = std::max(threads, 1) - 1;
  workers_.reserve(static_cast<size_t>(workers));
  try {
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this, i] { work(i + 1); });
  } catch (...) {
    // A thread that cannot start: the ones started must end before the
    // error goes on (a joinable thread destroyed ends the process).
    stopWorkers();
    throw;
  }
}

Pool::~Pool() {
  stopWorkers();
}

void Pool::stopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void Pool::runItems(Job& job, A_long threadIndex) {
  PF_ProgressInfo* const saved = currentScope();
  setCurrentScope(job.scope);
  for (;;) {
    if (job.err.load(std::memory_order_relaxed) != PF_Err_NONE) break;
    const A_long i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.n) break;
    PF_Err e = PF_Err_NONE;
    try {
      e = job.fn(job.refcon, threadIndex, i, job.n);
    } catch (...) {
      if (!job.threw.exchange(true)) job.thrown = std::current_exception();
      e = PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    if (e != PF_Err_NONE) {
      PF_Err none = PF_Err_NONE;
      job.err.compare_exchange_strong(none, e);
    }
  }
  setCurrentScope(saved);
}

void Pool::work(int index) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    Job* job = nullptr;
    wake_.wait(lock, [&] {
      if (stop_) return true;
      for (Job* j : jobs_) {
        if (j->next.load(std::memory_order_relaxed) < j->n &&
            j->err.load(std::memory_order_relaxed) == PF_Err_NONE) {
          job = j;
          return true;
        }
      }
      return false;
    });
    if (stop_) return;
    ++job->users;
    lock.unlock();
    runItems(*job, index);
    lock.lock();
    if (--job->users == 0) idle_.notify_all();
  }
}

PF_Err Pool::run(A_long n, void* refcon, IterateFn fn, PF_ProgressInfo* scope) {
  if (n <= 0 || !fn) return PF_Err_NONE;
  Job job;
  job.n = n;
  job.refcon = refcon;
  job.fn = fn;
  job.scope = scope;
  if (workers_.empty() || n == 1) {
    runItems(job, 0);
    if (job.thrown) std::rethrow_exception(job.thrown);
    return job.err.load();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(&job);
  }
  wake_.notify_all();
  runItems(job, 0);
  std::unique_lock<std::mutex> lock(mu_);
  // Once the job leaves the queue no worker can join it; wait for those inside.
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  idle_.wait(lock, [&] { return job.users == 0; });
  if (job.thrown) std::rethrow_exception(job.thrown);
  return job.err.load();
}

}  // namespace hzhost::detail
