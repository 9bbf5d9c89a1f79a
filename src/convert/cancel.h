// Cancelling a conversion that is no longer wanted. The convert loop converts one inbox
// file at a time on its thread; once that file leaves the inbox (the queue is cleared, the
// item deleted) or a new version replaces it, the rest of the work is wasted, and an OCR
// run over thousands of pages may take hours. The loop installs a check for its file on its
// own thread (CancelScope); the long stretches of a conversion (between the pages of a PDF,
// between OCR pages, while waiting for an OCR child) call throw_if_cancelled, which throws
// Cancelled once the check says so. Nothing is written by a cancelled conversion: staging
// files are written whole only after the converter returns.
//
// Thread-safety: the check belongs to the thread that installed it (thread-local) and is
// only called on that thread; without a scope nothing is ever cancelled.
#pragma once

#include <functional>

#include "core/errors.h"

namespace kb::convert {

// A bilingual error, so the converters' translation of failures (failures.h) passes it on
// as it is.
class Cancelled : public core::BiError {
 public:
  Cancelled();
};

// Installs `cancelled` as this thread's check until the scope ends (scopes nest; the inner
// one counts while it lasts).
class CancelScope {
 public:
  explicit CancelScope(std::function<bool()> cancelled);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::function<bool()> previous_;
};

// Whether this thread's check says the conversion is no longer wanted.
bool cancel_requested();
// Throws Cancelled when cancel_requested().
void throw_if_cancelled();

}  // namespace kb::convert
