// Simplified-to-Traditional conversion of model output (OpenCC, configuration "s2tw":
// glyphs only, never vocabulary), with six characters protected afterwards.
//
// The converter is one process-wide object created at first use by whichever thread
// comes first; conversions are serialised by its mutex. When OpenCC cannot be loaded
// that is remembered and every text passes unchanged. Each StreamConverter belongs to
// one stream and is not shared between threads.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace kb::settings {

// Whether the converter can be made.
bool available();
// The text as s2tw converts it, Simplified words inside Traditional text included. A short
// table of correct Traditional words that s2tw would rewrite (說明了 to 說明瞭, 准許 to
// 準許) keeps them as written. Texts without a CJK unified ideograph (U+4E00..U+9FFF) are
// returned as they are, without calling the converter. The six protected characters apply
// to the whole result.
std::string to_traditional(std::string_view text);
// Every text inside a value converted, object keys included (a later key wins when two
// convert to the same key); non-text values unchanged.
json to_traditional_deep(const json& value);

// Converts a stream piece by piece, holding text back to a phrase boundary so a word split
// across two pieces is converted as one.
class StreamConverter {
 public:
  static constexpr size_t MAX_PENDING = 60;  // characters held back at most
  // The converted text that is safe to send now (possibly empty).
  std::string feed(std::string_view piece);
  // The converted rest; the pending text becomes empty.
  std::string flush();

 private:
  std::string pending_;
};

}  // namespace kb::settings
