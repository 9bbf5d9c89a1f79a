// Console lines of the converters: the shared whole-line writer of core.
#pragma once

#include "core/console.h"

namespace kb::convert {

using core::say;

}  // namespace kb::convert
