// The OCR test tool: recognition of one uploaded file with a model set of the request's
// choosing, with per-line scores, boxes and a picture of each page, and the scoring of a
// recognised text against the correct one.
//
// A test builds its own engine on the caller's thread and never caches it, so the engine
// of the import road and the saved model choice stay as they are. The uploaded bytes live
// only in a private temporary folder ("ocrprobe_" prefix, owner-only), removed before run
// returns or throws.
//
// Thread-safety: run and compare are safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kb::ocr {

inline constexpr int MAX_PAGES = 8;
extern const std::vector<std::string> IMAGE_EXT;
inline constexpr double LOW_CONFIDENCE = 0.8;
inline constexpr int PAGE_IMAGE_WIDTH = 1100;
inline constexpr int PAGE_IMAGE_QUALITY = 82;
inline constexpr int TEXT_LAYER_PAGES = 5;
inline constexpr size_t MAX_DIFFS = 40;
inline constexpr size_t DIFF_CHARS = 40;

// The test result: model_type, engine (the files it read, model_facts()), dpi, pages,
// total_pages, truncated, seconds, text_layer, chars, lines, low_conf; lang is the UI
// language of the engine facts' texts. Throws on a file that is neither a picture nor a readable PDF,
// on a picture too large to decode, and when the engine cannot be built.
json run(const std::string& filename, std::string_view data, const std::string& model_type, int dpi,
         int max_pages = MAX_PAGES, const std::string& lang = "");

// The model set a test uses: the requested one, else the resolved saved choice; the small
// set when that one's files are not available.
std::string test_model_type(const std::string& requested);

// One run of equal characters: truth[a, a + size) == got[b, b + size).
struct MatchBlock {
  size_t a = 0;
  size_t b = 0;
  size_t size = 0;
};
// The longest-common-block matching of two sequences (no junk heuristic): the longest
// common run, among equally long ones the first in `truth` and then the first in `got`,
// repeated on both sides of it. Ascending, adjacent runs joined. Iterative; memory linear
// in the lengths.
std::vector<MatchBlock> matching_blocks(const std::u32string& truth, const std::u32string& got);

// The comparison result with the kinds "replace", "delete" and "insert"; white space
// removed from both texts first.
json compare(std::string_view recognised, std::string_view truth);

}  // namespace kb::ocr
