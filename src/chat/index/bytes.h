// The flat binary records of the saved index (core/bytes.h), by their names here.
#pragma once

#include "core/bytes.h"

namespace kb::chat {

using core::BadRecord;
using core::ByteReader;
using core::ByteWriter;
using core::expect;

}  // namespace kb::chat
