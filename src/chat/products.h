// Products for the chat: the typed `product:` block of product datasheet pages, the
// products a comparison question names, the products that meet the conditions a question
// states (a feature, an operating temperature, a number of LAN ports), and the comparison
// table shown to the user before the model's answer.
//
// Every product list is filtered by the reader's read decision before anything else. The
// block's values are typed: null, booleans, integers, texts and lists of texts.
//
// Thread-safety: safe from any thread. The pages with typed blocks of one wiki folder are
// cached while the chunk signature of that folder is unchanged; product_cache_mutex in the
// source guards only that entry, and a stored page list is never changed. The type and the
// reader's read decision are applied afresh on each call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "wiki/views.h"

namespace kb::chat {

namespace fs = std::filesystem;

// One field of the product schema as the comparison table shows it.
struct ProductField {
  const char* key;
  const char* label_zh;
  const char* kind;  // "str", "list", "int" or "bool"
};
// The product schema in page order, derived from the document-type unit's schema.
extern const std::vector<ProductField> PRODUCT_FIELDS;

struct Product {
  std::string title;
  std::string file;  // "summaries/<name>.md"
  json meta = json::object();  // typed values by schema key
  // The product_name when it is a non-empty text, else the title.
  std::string name() const;
};

// Feature words in their order: word in the lower-cased question -> flag that must be true.
extern const std::vector<std::pair<std::string, std::string>> _FEATURE_KEYWORDS;
// Words that never identify a product: the fixed ones plus the organisation's own family
// words from KB_PRODUCT_FAMILY_WORDS (comma-separated, read at each call).
std::vector<std::string> generic_name_tokens();

// Whether a type name (either language, its factory or its current name) is the built-in
// product datasheet type ("產品規格").
bool _is_product_doctype(std::string_view dt);

// The typed values of a page's `product:` block; an empty object when it has none.
json _parse_product_meta(std::string_view page_text);

// The readable product pages of a wiki folder, in file-name order.
std::vector<Product> _all_products(const fs::path& wiki_dir, const wiki::Reader* reader = nullptr);

// The products meeting the question's conditions (possibly none), or nothing when the
// question states no condition.
std::optional<std::vector<Product>> filter_product_list(const std::vector<Product>& products,
                                                        std::string_view question);
std::optional<std::vector<Product>> _filter_products(const fs::path& wiki_dir, std::string_view question,
                                                     const wiki::Reader* reader = nullptr);

// Whether a name token occurs in the lower-cased question, also as a bare model number.
bool _model_token_in_query(std::string_view token, std::string_view q);

// The products the question names.
std::vector<Product> products_named(const std::vector<Product>& products, std::string_view question);
std::vector<Product> _find_products_for_compare(const fs::path& wiki_dir, std::string_view question,
                                                const wiki::Reader* reader = nullptr);

// The markdown comparison table, one column per product; rows whose cells are all empty
// or false are left out. Chinese labels for every answer language.
std::string _compare_table(const std::vector<Product>& products);
// Whether the comparison table of the products has a value row, i.e. some product
// has a value for some field; a table of names alone says nothing.
bool _compare_has_values(const std::vector<Product>& products);


}  // namespace kb::chat
