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
  if (aborted()) return false;
  if (n > 1 && suite_ && suite_->iterate_generic) {
    IterContext ctx{this, context, task};
    const PF_Err err = suite_->iterate_generic(n, &ctx, &trampoline);
    if (err == PF_Err_NONE) return !aborted();
    if (err == PF_Interrupt_CANCEL) aborted_.exchange(true);
    // Any other error abandons the fan-out without marking a cancel; the
    // tasks are not run again serially.
    return false;
  }
  for (int i = 0; i < n; ++i) {
    if (aborted()) break;
    task(context, i);
  }
  return !aborted();
}

PF_Err AEParallel::trampoline(void* refcon, A_long thread_index, A_long i, A_long) {
  const IterContext& ctx = *static_cast<const IterContext*>(refcon);
  if (thread_index == 0) {
    // Only the first worker asks the host, so the callback is not hammered.
    ctx.self->poll();
    if (ctx.self->aborted()) return PF_Interrupt_CANCEL;
  }
  if (ctx.self->aborted()) return PF_Err_NONE;  // the remaining items return at once
  ctx.task(ctx.context, i);
  return PF_Err_NONE;
}

}  // namespace hzae
