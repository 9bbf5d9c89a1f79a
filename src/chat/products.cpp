/*
 * Answers questions about products from the typed blocks of the wiki's summary pages: which
 * products meet the conditions a question states, which ones it names, and a Markdown table
 * comparing them. A page memo parses each page, and product_pages gathers the results into one
 * shared list that is reused while the wiki's signature still covers it. _all_products narrows
 * that list on each call to the product type and to what the reader may read. The filter, the name
 * search and the table then work on plain product lists and touch neither cache nor wiki.
 */
#include "chat/products.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "chat/index/retrieval.h"
#include "chat/overview_cache.h"
#include "core/regex.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "doctypes/product.h"
#include "settings/config.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/page_memo.h"

namespace kb::chat {

using core::Regex;

// Schema order is kept here and becomes the row order of the comparison table.
const std::vector<ProductField> PRODUCT_FIELDS = [] {
  std::vector<ProductField> fields;
  for (const auto& k : doctypes::PRODUCT_SCHEMA) fields.push_back({k.key, k.zh, k.kind});
  return fields;
}();

// Sought as plain substrings of the lower-cased question, so each word must be in lower case. Two
// spellings of one flag may both match; the condition is then merely tested twice.
const std::vector<std::pair<std::string, std::string>> _FEATURE_KEYWORDS = {
    {"poe", "has_poe"}, {"wifi", "has_wifi"}, {"wi-fi", "has_wifi"},
    {"無線網路", "has_wifi"}, {"5g", "has_5g"}, {"tpm", "has_tpm"},
};

namespace {

const char* const PRODUCT_TYPE_ZH = "產品規格";

const Regex& block_key_re() {
  static const Regex re("^[ \\t]+([a-z0-9_]+):\\s*(.*)$");
  return re;
}
const Regex& int_re() {
  static const Regex re("^-?[0-9]+$");
  return re;
}
// Expects lower-cased text. The word boundary after c accepts "70c" but not "70cm"; a minus sign
// belongs to the number, so "-20度" gives -20.
const Regex& temp_re() {
  // A number starts where its digits start: trying every digit of a long run again
  // made a long question cost time quadratic in its length.
  static const Regex re("(-?(?<!\\d)\\d+)\\s*(?:°|度|c\\b)");
  return re;
}
const Regex& lan_re() {
  // The blanks before the optional 個 are taken whole: sharing a long run of them between
  // the two \s* was tried in every split.
  static const Regex re("((?<!\\d)\\d++)\\s*+(?:個)?\\s*+(?:lan|網路[孔口埠]|網孔)");
  return re;
}
// Captures the digits of a lower-case model token: "abc1234x" gives 1234, while "ab12" has too few
// digits to match.
const Regex& model_num_re() {
  static const Regex re("^[a-z]{0,3}(\\d{3,})[a-z]{0,2}$");
  return re;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A matched run of decimal digits (any script) as a number.
std::optional<int64_t> digits_value(const std::string& text) {
  // NFKC turns full-width digits into plain ones before parsing. A run that parse_int rejects
  // gives no value, so the caller drops that condition instead of failing the whole question.
  try {
    return core::parse_int(core::nfkc(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing, null or textual value gives nothing; the temperature filters then substitute -999 for
// a maximum or 999 for a minimum, so a product without the figure fails the comparison.
std::optional<double> number_of(const json& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool flag_true(const json& meta, const std::string& key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

using Condition = std::function<bool(const json& meta)>;

// Strings come out without JSON quotes; whatever is neither string nor integer, such as 12.5, is
// written as compact JSON.
std::string value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return core::dump_compact(v);
}

// The marks "—" and "✗" are also signals: compare_rows takes them to mean that a product has no
// value, so changing them here means changing them there. A missing key is treated as null, which
// gives "✗" for a flag and "—" otherwise.
std::string cell_of(const json& meta, const ProductField& field) {
  const std::string kind = field.kind;
  auto it = meta.find(field.key);
  const json v = it == meta.end() ? json() : *it;
  if (kind == "bool") return v.is_boolean() && v.get<bool>() ? "✓" : "✗";
  if (kind == "list") {
    if (!v.is_array() || v.empty()) return "—";
    std::vector<std::string> items;
    for (const auto& item : v) items.push_back(value_text(item));
    return core::one_line(core::join(items, "、"));
  }
  if (v.is_null()) return "—";
  std::string text = value_text(v);
  return text.empty() ? "—" : core::one_line(text);
}

}  // namespace

std::string Product::name() const {
  auto it = meta.find("product_name");
  if (it != meta.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return title;
}

// Words too common to point at one product. They are lower-cased because products_named compares
// lower-cased tokens; blank pieces of the setting are skipped, so "Foo, ,Bar" adds foo and bar.
std::vector<std::string> generic_name_tokens() {
  std::vector<std::string> words = {"ai", "mb", "pc", "box", "series"};
  for (const auto& w : core::split(settings::env_text("KB_PRODUCT_FAMILY_WORDS", ""), ",")) {
    std::string t = core::lower(core::trim(w));
    if (!t.empty()) words.push_back(t);
  }
  return words;
}

// Compares ids, both resolved through the same label map, and not the labels themselves. An empty
// id is refused.
bool _is_product_doctype(std::string_view dt) {
  const auto map = doctypes::doc_type_label_map();
  auto it = map.find(PRODUCT_TYPE_ZH);
  const std::string product_id = it == map.end() ? "dt:0" : it->second.id;
  const std::string id = doctypes::doctype_id(dt, map);
  return !id.empty() && id == product_id;
}

// Reads the indented lines below an unindented "product:" line, up to the first blank or
// unindented one. Without such a block the result is an empty object, which product_memo takes as
// "no product". When a key is repeated, the later line wins.
json _parse_product_meta(std::string_view page_text) {
  const auto lines = wiki::page_lines(core::to_valid_utf8(page_text));
  auto block_line = [](const std::string& l) {
    return !l.empty() && (l[0] == ' ' || l[0] == '\t') && !core::trim(l).empty();
  };
  json meta = json::object();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (core::trim_right(lines[i]) != "product:") continue;
    // A "product:" line with nothing indented below it is passed over and the search goes on.
    if (i + 1 >= lines.size() || !block_line(lines[i + 1])) continue;
    for (size_t j = i + 1; j < lines.size() && block_line(lines[j]); ++j) {
      auto m = block_key_re().match(lines[j]);
      // A line of another shape, such as a list item or a key with capitals, is skipped without
      // ending the block.
      if (!m) continue;
      const std::string key = m->str(1);
      const std::string raw = core::trim(m->str(2));
      // The order of these tests decides the type: "4" becomes an integer, "12.5" fails the
      // integer test and is parsed as JSON, and "foo bar" is no JSON and stays text.
      if (raw.empty() || raw == "null") {
        meta[key] = nullptr;
      } else if (raw == "true" || raw == "false") {
        meta[key] = raw == "true";
      } else if (raw[0] == '[') {
        auto parsed = core::try_parse_json(raw);
        // A malformed list becomes an empty one, so a list field still holds an array.
        meta[key] = parsed && parsed->is_array() ? *parsed : json::array();
      } else if (int_re().test(raw)) {
        try {
          meta[key] = core::parse_int(raw);
        } catch (const std::exception&) {
          meta[key] = raw;
        }
      } else if (auto parsed = core::try_parse_json(raw)) {
        meta[key] = *parsed;
      } else {
        meta[key] = core::trim_chars(raw, "\"");
      }
    }
    // Only the first block that has content counts.
    break;
  }
  return meta;
}

namespace {

using ProductPages = std::shared_ptr<const std::vector<ProductPage>>;

// The pages are held by a shared pointer, so a request can finish with its list after another has
// replaced the cache entry.
struct ProductCache {
  std::string wiki;
  ChunkSignature sig;
  ProductPages pages;
};
// Never destroyed: the warm-up thread may still use them while the process exits.
std::mutex& product_cache_mutex = *new std::mutex;
ProductCache& product_cache = *new ProductCache;  // guarded by product_cache_mutex; one wiki folder
std::mutex& product_build_mutex = *new std::mutex;  // held by the build under way, so requests build once


std::vector<ProductPage> read_product_pages(const fs::path& wiki_dir) {
  std::vector<ProductPage> out;
  load_overview_cache(wiki_dir);
  product_memo().with_index(wiki_dir / wiki::SUMMARIES, [&](const auto& pages, const PagesWithProduct& with) {
    out.reserve(with.names.size());
    // The index holds only names whose memo value is present, so the optional can be dereferenced.
    for (const auto& name : with.names) out.push_back(*pages.at(name));
  });
  return out;
}

// The pages with typed blocks, read again only when the wiki's signature changed.
ProductPages product_pages(const fs::path& wiki_dir) {
  // Taken before the pages are read: if the wiki changes during the build, the list is filed under
  // the older signature and not passed off as current.
  const ChunkSignature sig = chunks_signature(wiki_dir);
  const std::string key = wiki_dir.string();
  auto cached = [&]() -> ProductPages {
    std::lock_guard lock(product_cache_mutex);
    return product_cache.pages && product_cache.wiki == key && product_cache.sig.covers(sig) ? product_cache.pages
                                                                                             : nullptr;
  };
  if (auto hit = cached()) return hit;
  std::lock_guard build(product_build_mutex);
  // Checked again because another request may have built the list while this one waited for the
  // build lock. The cache lock is held only briefly, never during the reading, so requests with a
  // hit do not wait for a build.
  if (auto hit = cached()) return hit;
  auto pages = std::make_shared<const std::vector<ProductPage>>(read_product_pages(wiki_dir));
  std::lock_guard lock(product_cache_mutex);
  product_cache = ProductCache{key, sig, pages};
  return pages;
}

}  // namespace

// The product page of each summary page that has a typed block, kept between changes.
wiki::PageMemo<std::optional<ProductPage>, PagesWithProduct>& product_memo() {
  static auto& memo = *new wiki::PageMemo<std::optional<ProductPage>, PagesWithProduct>([](const fs::path& page) -> std::optional<ProductPage> {
    std::string text;
    try {
      text = wiki::read_listed_page(page);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    json meta = _parse_product_meta(text);
    if (meta.empty()) return std::nullopt;
    const auto front = wiki::read_front_text(text);
    // The same folder-and-file form that _all_products hands to can_read.
    const std::string key = std::string(wiki::SUMMARIES) + "/" + page.filename().string();
    return ProductPage{Product{wiki::page_title(text, page.stem().string()), key, std::move(meta)},
                       front.get("doc_type")};
  });
  return memo;
}

std::vector<Product> _all_products(const fs::path& wiki_dir, const wiki::Reader* reader) {
  std::vector<Product> out;
  const auto map = doctypes::doc_type_label_map();
  // Resolved once for the whole loop; calling _is_product_doctype would fetch the map again for
  // each page.
  auto pit = map.find(PRODUCT_TYPE_ZH);
  const std::string product_id = pit == map.end() ? "dt:0" : pit->second.id;
  const auto decision = wiki::decision_of(reader, wiki_dir);
  for (const auto& page : *product_pages(wiki_dir)) {
    const std::string id = doctypes::doctype_id(page.doc_type, map);
    if (id.empty() || id != product_id) continue;
    // Permission is checked here, after the cache, because the cached list is shared by all
    // readers.
    if (!decision->can_read(page.product.file)) continue;
    out.push_back(page.product);
  }
  return out;
}

// No value means the question states no condition; an empty list means it states some and no
// product meets them all. The result keeps the order of the input.
std::optional<std::vector<Product>> filter_product_list(const std::vector<Product>& products,
                                                        std::string_view question) {
  const std::string q = core::lower(question);
  std::vector<Condition> conditions;
  for (const auto& [word, flag] : _FEATURE_KEYWORDS) {
    if (q.find(word) != std::string::npos) {
      conditions.push_back([flag](const json& meta) { return flag_true(meta, flag); });
    }
  }
  auto t = temp_re().search(q);
  std::optional<int64_t> n_temp = t ? digits_value(t->str(1)) : std::nullopt;
  const bool wide = q.find("寬溫") != std::string::npos;
  if (n_temp) {
    const int64_t n = *n_temp;
    // From 40 up the number is read as heat, below that as cold: "70度" asks for a maximum of at
    // least 70, "-20度" for a minimum of at most -20.
    if (n >= 40) {
      conditions.push_back([n](const json& meta) {
        return number_of(meta, "operating_temp_max").value_or(-999) >= static_cast<double>(n);
      });
    } else {
      conditions.push_back([n](const json& meta) {
        return number_of(meta, "operating_temp_min").value_or(999) <= static_cast<double>(n);
      });
    }
  } else if (wide) {
    // Reached only when the question gives no usable temperature. Either end of the range is
    // enough here.
    conditions.push_back([](const json& meta) {
      return number_of(meta, "operating_temp_max").value_or(-999) >= 60 ||
             number_of(meta, "operating_temp_min").value_or(999) <= -20;
    });
  }
  if (auto m = lan_re().search(q)) {
    if (auto n = digits_value(m->str(1))) {
      const int64_t ports = *n;
      conditions.push_back([ports](const json& meta) {
        return number_of(meta, "lan_ports").value_or(0) >= static_cast<double>(ports);
      });
    }
  }
  if (conditions.empty()) return std::nullopt;
  std::vector<Product> out;
  for (const auto& p : products) {
    if (std::all_of(conditions.begin(), conditions.end(), [&](const Condition& c) { return c(p.meta); })) {
      out.push_back(p);
    }
  }
  return out;
}

// The trial call with no products depends on the question alone: any condition yields an empty
// list, not a missing one.
std::optional<std::vector<Product>> _filter_products(const fs::path& wiki_dir, std::string_view question,
                                                     const wiki::Reader* reader) {
  // The conditions are read first so a question without any costs no page reads.
  if (!filter_product_list({}, question)) return std::nullopt;
  return filter_product_list(_all_products(wiki_dir, reader), question);
}

// Expects q in lower case already; only the token is lowered here. The whole token may occur
// anywhere, but its bare digits must stand alone: "abc1234x" is found by "1234" and not by
// "12345".
bool _model_token_in_query(std::string_view token, std::string_view q) {
  const std::string t = core::lower(token);
  if (t.empty()) return false;
  if (q.find(t) != std::string_view::npos) return true;
  auto m = model_num_re().full_match(t);
  if (!m) return false;
  const std::string digits = m->str(1);
  size_t pos = 0;
  while ((pos = q.find(digits, pos)) != std::string_view::npos) {
    // Bytes of non-ASCII characters are not alphanumeric here, so a number written directly
    // against Chinese text still stands alone.
    const bool before = pos > 0 && is_ascii_alnum(static_cast<unsigned char>(q[pos - 1]));
    const size_t end = pos + digits.size();
    const bool after = end < q.size() && is_ascii_alnum(static_cast<unsigned char>(q[end]));
    if (!before && !after) return true;
    ++pos;
  }
  return false;
}

std::vector<Product> products_named(const std::vector<Product>& products, std::string_view question) {
  static const Regex token_re("[A-Za-z0-9]{2,}");
  const std::string q = core::lower(question);
  const auto generic_list = generic_name_tokens();
  const std::set<std::string> generic(generic_list.begin(), generic_list.end());
  std::vector<Product> out;
  for (const auto& p : products) {
    const std::string name = p.name();
    const std::string low = core::lower(name);
    // An empty name would be found in every question, hence the first test.
    if (!low.empty() && q.find(low) != std::string::npos) {
      out.push_back(p);
      continue;
    }
    bool named = false;
    for (const auto& m : token_re.find_all(name)) {
      const std::string tok = m.str();
      // Without this, a question containing "box" would name each product with Box in its name.
      if (generic.count(core::ascii_lower(tok))) continue;
      if (_model_token_in_query(tok, q)) {
        named = true;
        break;
      }
    }
    if (named) out.push_back(p);
  }
  return out;
}

std::vector<Product> _find_products_for_compare(const fs::path& wiki_dir, std::string_view question,
                                                const wiki::Reader* reader) {
  return products_named(_all_products(wiki_dir, reader), question);
}

namespace {

// The table's value rows: a field shown when some compared product has a value
// for it (a flag that is set counts; one that is false or missing does not).
std::vector<std::string> compare_rows(const std::vector<Product>& products) {
  std::vector<std::string> rows;
  for (const auto& field : PRODUCT_FIELDS) {
    // The names already form the table's header.
    if (std::string(field.key) == "product_name") continue;
    std::vector<std::string> cells;
    bool any = false;
    for (const auto& p : products) {
      cells.push_back(cell_of(p.meta, field));
      // A flag false for all compared products drops its row; true for one, the row stays and
      // shows "✗" for the others.
      if (cells.back() != "—" && cells.back() != "✗") any = true;
    }
    if (any) rows.push_back(std::string("| ") + field.label_zh + " | " + core::join(cells, " | ") + " |");
  }
  return rows;
}

}  // namespace

// Builds the same rows as the table, so the two cannot disagree.
bool _compare_has_values(const std::vector<Product>& products) { return !compare_rows(products).empty(); }

// With no value rows the two header lines are still returned; _compare_has_values tells that case
// apart.
std::string _compare_table(const std::vector<Product>& products) {
  std::vector<std::string> names, seps;
  for (const auto& p : products) {
    names.push_back(core::one_line(p.name()));
    seps.push_back("---");
  }
  std::vector<std::string> lines;
  lines.push_back("| 規格 | " + core::join(names, " | ") + " |");
  lines.push_back("| --- | " + core::join(seps, " | ") + " |");
  for (auto& row : compare_rows(products)) lines.push_back(std::move(row));
  return core::join(lines, "\n");
}

}  // namespace kb::chat
