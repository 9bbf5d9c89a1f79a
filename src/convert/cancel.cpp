/*
 * Holds one cancellation check per thread in a thread-local slot that each scope swaps out and
 * puts back, so nested scopes have to end in reverse order of their creation.
 */
#include "convert/cancel.h"

namespace kb::convert {

namespace {
thread_local std::function<bool()> current_check;
}  // namespace

Cancelled::Cancelled()
    : core::BiError("轉換已取消:檔案已不在佇列中", "Conversion cancelled: the file is no longer in the queue") {}

CancelScope::CancelScope(std::function<bool()> cancelled) : previous_(std::move(current_check)) {
  current_check = std::move(cancelled);
}

CancelScope::~CancelScope() { current_check = std::move(previous_); }

bool cancel_requested() { return current_check && current_check(); }

void throw_if_cancelled() {
  if (cancel_requested()) throw Cancelled();
}

}  // namespace kb::convert
