// The thread pool over the host: fan-outs go to iterate_generic, and a cancel
// noticed by any poll stays set for the rest of the smart render.
#include "HZAffinity.h"
#include "Hazeloom.h"

namespace hzae {

AEParallel::AEParallel(PF_InData* in_data)
    : inData_(in_data),
      basic_(in_data ? in_data->pica_basicP : nullptr),
      threadCount_(threadCountFor(cpusAllowed())) {
  if (!basic_ || !basic_->AcquireSuite) return;
  const void* p = nullptr;
  if (basic_->AcquireSuite(suiteName_, suiteVersion_, &p) != kSPNoError) return;
  acquired_ = true;
  suite_ = static_cast<const PF_Iterate8Suite1*>(p);
}

AEParallel::~AEParallel() {
  if (acquired_ && basic_->ReleaseSuite) basic_->ReleaseSuite(suiteName_, suiteVersion_);
}

int AEParallel::threadCountFor(unsigned reported) {
  if (reported == 0) return 4;
  return reported > 64 ? 64 : static_cast<int>(reported);
}

unsigned AEParallel::cpusAllowed() {
  return hzbase::cpusAllowed();
}

bool AEParallel::abortFlag(void* pool) {
  return static_cast<AEParallel*>(pool)->aborted();
}

void AEParallel::poll() {
  if (aborted() || !inData_ || !inData_->inter.abort) return;
  if (inData_->inter.abort(inData_->effect_ref) != PF_Err_NONE) aborted_.exchange(true);
}

bool AEParallel::run(int n, void* context, void (*task)(void* context, int i)) {
  if (n <= 0) return true;
  poll();
  if (aborted() && !whole_) return false;
  if (n > 1 && suite_ && suite_->iterate_generic) {
    IterContext ctx{this, context, task, {}, {}, whole_};
    const PF_Err err = suite_->iterate_generic(n, &ctx, &trampoline);
    if (ctx.error) std::rethrow_exception(ctx.error);
    if (err == PF_Err_NONE) return whole_ || !aborted();
    if (err == PF_Interrupt_CANCEL) aborted_.exchange(true);
    // Any other error abandons the fan-out without marking a cancel; the
    // tasks are not run again serially.
    return false;
  }
  for (int i = 0; i < n; ++i) {
    if (aborted() && !whole_) break;
    task(context, i);
  }
  return whole_ || !aborted();
}

PF_Err AEParallel::trampoline(void* refcon, A_long thread_index, A_long i, A_long) {
  IterContext& ctx = *static_cast<IterContext*>(refcon);
  if (thread_index == 0 && !ctx.whole) {
    // Only the first worker asks the host, so the callback is not hammered.
    ctx.self->poll();
    if (ctx.self->aborted()) return PF_Interrupt_CANCEL;
  }
  // After a cancel or a task's exception the remaining items return at once.
  if ((ctx.self->aborted() && !ctx.whole) || ctx.threw.load(std::memory_order_relaxed))
    return PF_Err_NONE;
  // No exception may cross the host's C callback.
  try {
    ctx.task(ctx.context, i);
  } catch (...) {
    if (!ctx.threw.exchange(true)) ctx.error = std::current_exception();
    return PF_Err_OUT_OF_MEMORY;
  }
  return PF_Err_NONE;
}

}  // namespace hzae
