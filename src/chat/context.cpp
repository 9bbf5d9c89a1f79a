#include "chat/context.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "chat/overview_cache.h"
#include "core/clock.h"
#include "core/file_memo.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "llm/health.h"
#include "settings/config.h"
#include "settings/labels.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"
#include "wiki/page_changes.h"
#include "wiki/page_memo.h"

namespace kb::chat {
namespace {

template <typename T>
T setting_once(T (*read)(const char*, T), const char* name, T fallback) {
  try {
    return read(name, fallback);
  } catch (...) {
    return fallback;
  }
}

double full_context_ratio() {
  static const double v = setting_once<double>(settings::env_float, "KB_FULL_CONTEXT_RATIO", 0.45);
  return v;
}
int64_t full_max_tokens() {
  static const int64_t v = setting_once<int64_t>(settings::env_int, "KB_FULL_MAX_TOKENS", 12000);
  return v;
}
int64_t map_max_tokens() {
  static const int64_t v = setting_once<int64_t>(settings::env_int, "KB_MAP_MAX_TOKENS", 4000);
  return v;
}
int64_t ctx_fallback() {
  static const int64_t v = setting_once<int64_t>(settings::env_int, "KB_CTX_FALLBACK", 8192);
  return v;
}

std::string read_text(const fs::path& p) {
  try {
    return wiki::read_listed_page(p);
  } catch (...) {
    return {};
  }
}

std::string canon_with(std::string_view dt, const std::map<std::string, doctypes::DocTypeLabel>& labels,
                       bool english) {
  auto it = labels.find(core::trim(dt));
  if (it == labels.end()) return std::string(dt);
  return english ? it->second.en : it->second.zh;
}

// The display names of the readable pages of an entities or concepts folder: how many
// there are and what they cost joined into one list (as in the map), and the list itself
// only when `fits` takes that cost. For the unrestricted reader the count and the cost are
// the memo's running tally, so a large folder is not walked to learn that its names do not
// fit.
struct NodeNames {
  size_t count = 0;
  int64_t tokens = 0;
  std::string list;  // joined by NODE_NAME_SEPARATOR; empty unless it fits
};
constexpr const char* NODE_NAME_SEPARATOR = "、";

template <typename Fits>
NodeNames node_names(const fs::path& wiki_dir, const char* folder, const wiki::Reader* reader, Fits&& fits) {
  NodeNames out;
  const auto decision = wiki::decision_of(reader, wiki_dir);
  // Only the pages changed since the last use are read.
  load_overview_cache(wiki_dir);
  node_name_memo(folder).with_index(wiki_dir / folder, [&](const auto& pages, const NameTally& all) {
    std::vector<const std::string*> names;
    NameTally tally;
    if (decision->reads_all()) {
      tally = all;
    } else {
      for (const auto& [file, name] : pages) {
        if (!decision->can_read(std::string(folder) + "/" + file)) continue;
        tally.add(file, name);
        names.push_back(&name);
      }
    }
    out.count = tally.count;
    out.tokens = tally.joined_tokens();
    if (out.count == 0 || !fits(out.tokens)) return;
    if (decision->reads_all())
      for (const auto& [file, name] : pages) names.push_back(&name);
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out.list += NODE_NAME_SEPARATOR;
      out.list += *names[i];
    }
  });
  return out;
}

const char* const FULL_HEAD_ZH =
    "=== 知識庫全文 ===\n"
    "以下是知識庫的全部內容。請根據這些內容回答;如果要找的資料不在其中,請直接說明知識庫裡沒有。\n\n";
const char* const FULL_HEAD_EN =
    "=== FULL KNOWLEDGE BASE ===\n"
    "Below is the entire knowledge base. Answer from it; if something is not in it, say so.\n\n";
const char* const MAP_HEAD_ZH =
    "=== 知識庫目錄 ===\n"
    "以下列出知識庫的每一個條目,只有標題,沒有內容。請用它分辨「知識庫裡沒有的條目」和「知識庫裡有、但這次沒有檢索到的條目」;"
    "如果某個條目列在這裡,卻沒有收到它的內容,請直接這樣說明,不要說沒有相關資料。\n\n";
const char* const MAP_HEAD_EN =
    "=== KNOWLEDGE BASE INDEX ===\n"
    "This lists every entry of the knowledge base, titles only, without content. Use it to tell an entry that is "
    "not in the knowledge base apart from one that is in it but was not retrieved this time; when an entry is "
    "listed but you did not receive its content, say exactly that instead of saying there is no information.\n\n";

struct CacheKey {
  std::string wiki_dir;
  std::string staging;
  std::string lang;
  std::string kb_lang;
  int64_t ctx = 0;
  std::string reader;
  uint64_t types = 0;  // fingerprint of the type names, which the map's headings use
  auto tie() const { return std::tie(wiki_dir, staging, lang, kb_lang, ctx, reader, types); }
  bool operator<(const CacheKey& o) const { return tie() < o.tie(); }
};

struct CacheValue {
  ChunkSignature signature;
  KbBlock block;
};

constexpr size_t kCacheMax = 6;
// The caches are never destroyed: the warm-up thread may still use them while the
// process exits.
std::mutex& KB_CTX_LOCK = *new std::mutex;
// Guarded by KB_CTX_LOCK.
std::map<CacheKey, CacheValue>& KB_CTX_CACHE = *new std::map<CacheKey, CacheValue>;
// Held by the block build under way.
std::mutex& KB_CTX_BUILD_LOCK = *new std::mutex;

uint64_t types_fingerprint(const std::map<std::string, doctypes::DocTypeLabel>& labels) {
  std::string all;
  for (const auto& [name, label] : labels) {
    all += name;
    all += '\x1f';
    all += label.zh;
    all += '\x1f';
    all += label.en;
    all += '\x1f';
    all += label.id;
    all += '\x1e';
  }
  return std::hash<std::string>{}(all);
}

uint64_t types_fingerprint() { return types_fingerprint(doctypes::doc_type_label_map()); }

// The overview of a large wiki reads every summary page; the chat asks for it on every
// question, so it is kept per knowledge-base state like the context block. The key holds
// everything the overview depends on besides the pages, which the chunk signature follows.
struct OverviewKey {
  std::string wiki_dir;
  std::string staging;
  size_t max_per_type = 0;
  std::string kb_lang;
  std::string reader;
  uint64_t types = 0;
  auto tie() const { return std::tie(wiki_dir, staging, max_per_type, kb_lang, reader, types); }
  bool operator<(const OverviewKey& o) const { return tie() < o.tie(); }
};

struct OverviewValue {
  ChunkSignature signature;
  std::shared_ptr<const KnownOverview> overview;
};

std::mutex& OVERVIEW_LOCK = *new std::mutex;
// Guarded by OVERVIEW_LOCK.
std::map<OverviewKey, OverviewValue>& OVERVIEW_CACHE = *new std::map<OverviewKey, OverviewValue>;
// Held by the overview build under way.
std::mutex& OVERVIEW_BUILD_LOCK = *new std::mutex;

// One entry of an overview group: the summary page's file name and its memo value.
struct OverviewEntry {
  const std::string* name;
  const OverviewPage* page;
};

// A group's entries in listing order, one at a time: from a walk's list, or straight from
// the memo's pages of each type name (merged when several share the canonical name).
class GroupEntries {
 public:
  explicit GroupEntries(std::vector<OverviewEntry> listed) : listed_(std::move(listed)) {}
  GroupEntries(const std::vector<const PagesByType::Pages*>& sets, size_t most) : most_(most) {
    for (const auto* set : sets) runs_.emplace_back(set->begin(), set->end());
  }

  // The next entry, or null after the last (or the most asked for).
  const OverviewEntry* next() {
    if (given_ >= most_) return nullptr;
    if (runs_.empty()) return given_ < listed_.size() ? &listed_[given_++] : nullptr;
    Run* first = nullptr;
    for (auto& run : runs_)
      if (run.first != run.second && (!first || run.first->first < first->first->first)) first = &run;
    if (!first) return nullptr;
    current_ = {&first->first->first, first->first->second};
    ++first->first;
    ++given_;
    return &current_;
  }

 private:
  using Run = std::pair<PagesByType::Pages::const_iterator, PagesByType::Pages::const_iterator>;
  std::vector<OverviewEntry> listed_;
  std::vector<Run> runs_;
  size_t most_ = SIZE_MAX;
  size_t given_ = 0;
  OverviewEntry current_{};
};

// One group of the overview: its canonical type name, how many entries it has (at most
// the most asked for) and its entries.
struct OverviewGroup {
  std::string type;
  size_t count = 0;
  GroupEntries entries;
};

// Runs fn(groups) over the overview's groups in the order their first entries come, with
// at most max_per_type entries per group, under the memo's lock (the entries point into
// it). For the unrestricted reader the groups come from the memo's pages by type and their
// entries are read only as fn takes them; for any other reader from a walk over every page,
// which lists at most `keep` entries of a group.
template <typename Fn>
void walk_overview(const fs::path& wiki_dir, size_t max_per_type, const wiki::Reader* reader,
                   const std::map<std::string, doctypes::DocTypeLabel>& labels, bool english, size_t keep, Fn&& fn) {
  // A wiki has many pages but few type names: each name is made canonical once.
  std::map<std::string, std::string, std::less<>> canonical;
  auto canonical_of = [&](const std::string& doc_type) -> const std::string& {
    const std::string& raw = doc_type.empty() ? std::string(UNCLASSIFIED_GROUP) : doc_type;
    auto c = canonical.find(raw);
    if (c == canonical.end()) c = canonical.emplace(raw, canon_with(raw, labels, english)).first;
    return c->second;
  };
  const auto decision = wiki::decision_of(reader, wiki_dir);
  load_overview_cache(wiki_dir);
  overview_pages().with_index(wiki_dir / wiki::SUMMARIES, [&](const auto& pages, const PagesByType& by_type) {
    std::vector<OverviewGroup> groups;
    if (decision->reads_all()) {
      struct Sets {
        std::vector<const PagesByType::Pages*> sets;
        size_t total = 0;
        const std::string* first = nullptr;
      };
      std::map<std::string, Sets> by_name;
      for (const auto& [doc_type, names] : by_type.pages) {
        Sets& g = by_name[canonical_of(doc_type)];
        g.sets.push_back(&names);
        g.total += names.size();
        if (!g.first || names.begin()->first < *g.first) g.first = &names.begin()->first;
      }
      std::vector<const std::pair<const std::string, Sets>*> order;
      for (const auto& group : by_name) order.push_back(&group);
      std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return *a->second.first < *b->second.first; });
      for (const auto* group : order)
        groups.push_back({group->first, std::min(group->second.total, max_per_type),
                          GroupEntries(group->second.sets, max_per_type)});
    } else {
      std::map<std::string, size_t> slot;
      std::vector<std::vector<OverviewEntry>> listed;
      std::vector<std::string> types;
      std::vector<size_t> count;
      for (const auto& [name, page] : pages) {
        if (!decision->can_read(std::string(wiki::SUMMARIES) + "/" + name)) continue;
        const std::string& type = canonical_of(page.doc_type);
        auto it = slot.find(type);
        if (it == slot.end()) {
          it = slot.emplace(type, types.size()).first;
          types.push_back(type);
          listed.emplace_back();
          count.push_back(0);
        }
        if (count[it->second] >= max_per_type) continue;
        ++count[it->second];
        if (listed[it->second].size() < keep) listed[it->second].push_back({&name, &page});
      }
      for (size_t i = 0; i < types.size(); ++i)
        groups.push_back({std::move(types[i]), count[i], GroupEntries(std::move(listed[i]))});
    }
    fn(groups);
  });
}

// The overview of at most max_per_type entries per type.
Overview build_overview(const fs::path& wiki_dir, size_t max_per_type, const wiki::Reader* reader,
                        const std::map<std::string, doctypes::DocTypeLabel>& labels, bool english) {
  Overview overview;
  walk_overview(wiki_dir, max_per_type, reader, labels, english, SIZE_MAX, [&](std::vector<OverviewGroup>& groups) {
    for (auto& group : groups) {
      std::vector<OverviewItem> items;
      items.reserve(group.count);
      while (const OverviewEntry* e = group.entries.next())
        items.push_back({e->page->title, std::string(wiki::SUMMARIES) + "/" + *e->name});
      overview.emplace_back(std::move(group.type), std::move(items));
    }
  });
  return overview;
}

}  // namespace

wiki::PageMemo<OverviewPage, PagesByType>& overview_pages() {
  static auto& memo = *new wiki::PageMemo<OverviewPage, PagesByType>([](const fs::path& page) {
    const std::string text = read_text(page);
    const wiki::FrontMatter front = wiki::read_front_text(text);
    return OverviewPage{front.get("doc_type"), wiki::page_title(text, page.stem().string()), front.get("source")};
  });
  return memo;
}

wiki::PageMemo<std::string, NameTally>& node_name_memo(const std::string& folder) {
  auto load = [](const fs::path& page) {
    std::string name = wiki::read_front(page).get("name");
    return name.empty() ? page.stem().string() : name;
  };
  static auto& entities = *new wiki::PageMemo<std::string, NameTally>(load);
  static auto& concepts = *new wiki::PageMemo<std::string, NameTally>(load);
  return folder == wiki::ENTITIES ? entities : concepts;
}

std::string canon_doctype(std::string_view dt) {
  return canon_with(dt, doctypes::doc_type_label_map(), settings::lang() == "en");
}

std::shared_ptr<const KnownOverview> kb_overview_known(const fs::path& wiki_dir, size_t max_per_type,
                                                       const wiki::Reader* reader) {
  const ChunkSignature sig = chunks_signature(wiki_dir);
  const auto labels = doctypes::doc_type_label_map();
  const std::string kb_lang = settings::lang();
  const OverviewKey key{wiki_dir.string(), settings::paths_for().staging.string(), max_per_type, kb_lang,
                        reader ? reader->grant_key() : std::string("*"), types_fingerprint(labels)};
  auto cached = [&]() -> std::shared_ptr<const KnownOverview> {
    std::lock_guard<std::mutex> lock(OVERVIEW_LOCK);
    auto it = OVERVIEW_CACHE.find(key);
    return it != OVERVIEW_CACHE.end() && it->second.signature.covers(sig) ? it->second.overview : nullptr;
  };
  if (auto hit = cached()) return hit;
  // One build at a time: a request arriving during another's (or the warm-up's) build
  // waits for it and then finds the result.
  std::lock_guard<std::mutex> build(OVERVIEW_BUILD_LOCK);
  if (auto hit = cached()) return hit;
  auto overview =
      std::make_shared<const KnownOverview>(build_overview(wiki_dir, max_per_type, reader, labels, kb_lang == "en"));
  std::lock_guard<std::mutex> lock(OVERVIEW_LOCK);
  if (OVERVIEW_CACHE.size() > kCacheMax) OVERVIEW_CACHE.clear();
  OVERVIEW_CACHE[key] = OverviewValue{sig, overview};
  return overview;
}

std::optional<std::string> summary_source(const fs::path& wiki_dir, const std::string& name) {
  std::optional<std::string> source;
  load_overview_cache(wiki_dir);
  overview_pages().with_values(wiki_dir / wiki::SUMMARIES, [&](const auto& pages) {
    if (auto it = pages.find(name); it != pages.end()) source = it->second.source;
  });
  return source;
}

Overview kb_overview(const fs::path& wiki_dir, size_t max_per_type, const wiki::Reader* reader) {
  return kb_overview_known(wiki_dir, max_per_type, reader)->overview();
}

void TokenCount::step(std::string_view text, int sign) {
  for (char32_t c : core::to_u32(text)) {
    if (c >= 0x4E00 && c <= 0x9FFF)
      ideographs += sign;
    else
      others += sign;
  }
}

int64_t approx_tokens(std::string_view text) {
  TokenCount count;
  count.add(text);
  return count.tokens();
}

int64_t NameTally::joined_tokens() const {
  // Each separator between two names is one more character that is not an ideograph.
  const int64_t separators = count > 1 ? static_cast<int64_t>(count) - 1 : 0;
  return chars.ideographs + (chars.others + separators) / 4;
}

namespace {

// The context length the llama.cpp settings give, or 0.
int64_t saved_ctx(const fs::path& file) {
  try {
    const auto text = core::read_file_if_exists(file);
    const auto parsed = text ? core::try_parse_json(*text) : std::nullopt;
    if (!parsed || !parsed->is_object()) return 0;
    const auto params = parsed->find("params");
    if (params == parsed->end() || !params->is_object()) return 0;
    const auto ctx = params->find("ctx");
    if (ctx == params->end()) return 0;
    if (ctx->is_number_integer()) return ctx->get<int64_t>();
    if (ctx->is_number_float()) {
      const double d = ctx->get<double>();
      return std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<int64_t>(d) : 0;
    }
    if (ctx->is_string()) return core::parse_int(ctx->get<std::string>());
  } catch (...) {
  }
  return 0;
}

}  // namespace

namespace {

// The slots the llama.cpp server reports, asked for at most once per kServedTtl.
constexpr double kServedTtl = 10.0;
std::mutex served_mutex;                       // guards the three below
std::optional<llm::ServedSlots> served_value;  // the last answer (nothing: the server did not say)
std::string served_url;                        // the URL it came from
double served_at = -1e18;                      // when, on the monotonic clock

std::optional<int64_t> served_ctx() {
  const auto slots = served_slot_layout();
  if (!slots) return std::nullopt;
  return slots->n_ctx;
}

}  // namespace

std::optional<llm::ServedSlots> served_slot_layout() {
  const std::string url = settings::current()->llm_server_url;
  const double now = core::monotonic_seconds();
  {
    std::lock_guard lock(served_mutex);
    if (url == served_url && now - served_at < kServedTtl) return served_value;
  }
  const std::optional<llm::ServedSlots> value = llm::served_slots(url);
  std::lock_guard lock(served_mutex);
  served_value = value;
  served_url = url;
  served_at = now;
  return value;
}

int64_t model_ctx() {
  // The server's own word on a slot's context first: with several slots each holds only
  // its share of -c, and with -c 0 it holds the model's trained context.
  if (const auto served = served_ctx()) return *served;
  // Asked for on every question: the file is read again only after it changed.
  static auto& memo = *new core::FileMemo<int64_t>(saved_ctx);
  try {
    const int64_t value = *memo.get(settings::current()->config_dir / "llamacpp_config.json");
    if (value > 0) return value;
  } catch (...) {
  }
  return ctx_fallback();
}

namespace {

// kb_full_text when its approx_tokens is within the budget; nothing (having read no more
// pages than it took to tell) when it is over.
std::optional<std::string> full_text_within(const fs::path& wiki_dir, const wiki::Reader* reader, int64_t budget) {
  static const std::string SEP = "\n\n---\n\n";
  std::string out;
  int64_t cjk = 0;
  int64_t other = 0;
  bool first = true;
  const auto decision = wiki::decision_of(reader, wiki_dir);
  for (const char* folder : {wiki::SUMMARIES, wiki::ENTITIES, wiki::CONCEPTS}) {
    // The names a few at a time: a large wiki is over the budget after its first pages.
    std::vector<std::string> names;
    do {
      names = wiki::folder_page_names(wiki_dir / folder, names.empty() ? "" : names.back(), 64);
      for (const auto& name : names) {
        if (!decision->can_read(std::string(folder) + "/" + name)) continue;
        const std::string text = core::trim(read_text(wiki_dir / folder / name));
        if (!first) {
          out += SEP;
          other += static_cast<int64_t>(SEP.size());
        }
        first = false;
        for (char32_t c : core::to_u32(text)) (c >= 0x4E00 && c <= 0x9FFF ? cjk : other) += 1;
        out += text;
        if (cjk + other / 4 > budget) return std::nullopt;
      }
    } while (!names.empty());
  }
  return out;
}

}  // namespace

std::string kb_full_text(const fs::path& wiki_dir, const wiki::Reader* reader) {
  std::vector<std::string> pages;
  const auto decision = wiki::decision_of(reader, wiki_dir);
  for (const char* folder : {wiki::SUMMARIES, wiki::ENTITIES, wiki::CONCEPTS}) {
    for (const auto& page : wiki::list_pages(wiki_dir / folder)) {
      if (!decision->can_read(std::string(folder) + "/" + page.filename().string())) continue;
      pages.push_back(core::trim(read_text(page)));
    }
  }
  return core::join(pages, "\n\n---\n\n");
}

std::string kb_map_text(const fs::path& wiki_dir, const wiki::Reader* reader, std::optional<int64_t> budget_given) {
  const int64_t budget = budget_given ? std::min(*budget_given, map_max_tokens()) : map_max_tokens();
  // Every title costs at least 3 of the budget: no more than budget / 3 of a type are ever
  // listed, so no more are taken (the count still covers up to 10,000 per type).
  const size_t keep = static_cast<size_t>(std::max<int64_t>(budget, 0) / 3 + 1);
  std::vector<std::string> lines;
  walk_overview(wiki_dir, 10000, reader, doctypes::doc_type_label_map(), settings::lang() == "en", keep,
                [&](std::vector<OverviewGroup>& groups) {
                  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.type < b.type; });
                  for (auto& group : groups) {
                    lines.push_back("## " + group.type + "(" + std::to_string(group.count) + ")");
                    int64_t room = budget - approx_tokens(core::join(lines, "\n"));
                    size_t shown = 0;
                    while (const OverviewEntry* e = shown < keep ? group.entries.next() : nullptr) {
                      const int64_t cost = approx_tokens(e->page->title) + 3;
                      if (room - cost < 0) break;
                      lines.push_back("- " + e->page->title);
                      room -= cost;
                      ++shown;
                    }
                    if (shown < group.count)
                      lines.push_back("(此類共有 " + std::to_string(group.count) + " 筆條目,這裡只列出 " +
                                      std::to_string(shown) + " 筆;不可因為某個條目的標題沒有列出,就斷定知識庫裡沒有它。)");
                  }
                });
  if (lines.empty()) return "";
  int64_t used = approx_tokens(core::join(lines, "\n"));
  for (const auto& [folder, label] : {std::pair{wiki::ENTITIES, "實體"}, std::pair{wiki::CONCEPTS, "概念"}}) {
    const NodeNames names =
        node_names(wiki_dir, folder, reader, [&](int64_t tokens) { return used + tokens + 8 <= budget; });
    if (names.count == 0) continue;
    const int64_t cost = names.tokens + 8;
    const std::string heading = std::string("## ") + label + "(" + std::to_string(names.count) + ")";
    if (used + cost <= budget) {
      lines.push_back(heading);
      lines.push_back(names.list);
      used += cost;
    } else {
      lines.push_back(heading);
      lines.push_back(std::string("(共有 ") + std::to_string(names.count) + " 個" + label +
                      "頁面,數量太多,無法逐一列出;使用者問到某一頁時,檢索會提供它的內容。不可因為名稱沒有列在這裡,就說知識庫裡沒有。)");
      used += 40;
    }
  }
  return core::join(lines, "\n");
}

KbBlock kb_context(const fs::path& wiki_dir, std::string_view lang, const wiki::Reader* reader,
                   std::optional<int64_t> ctx_given) {
  const ChunkSignature sig = chunks_signature(wiki_dir);
  const int64_t ctx = ctx_given ? std::max<int64_t>(1, *ctx_given) : model_ctx();
  // A block fitted into a slot keeps its map within a share of it (the key tells the two
  // apart: a model_ctx() is never negative).
  const std::optional<int64_t> map_budget =
      ctx_given ? std::optional<int64_t>(static_cast<int64_t>(static_cast<double>(ctx) * MAP_CONTEXT_SHARE))
                : std::nullopt;
  // The block's body does not depend on the answer language, only its heading does: one
  // cached body serves both.
  CacheKey key{wiki_dir.string(),   settings::paths_for().staging.string(), "", settings::lang(), ctx_given ? -ctx : ctx,
               reader ? reader->grant_key() : std::string("*"), types_fingerprint()};
  auto cached = [&]() -> std::optional<KbBlock> {
    std::lock_guard<std::mutex> lock(KB_CTX_LOCK);
    auto it = KB_CTX_CACHE.find(key);
    if (it != KB_CTX_CACHE.end() && it->second.signature.covers(sig)) return it->second.block;
    return std::nullopt;
  };
  std::optional<KbBlock> body = cached();
  if (!body) {
    std::lock_guard<std::mutex> build(KB_CTX_BUILD_LOCK);
    body = cached();
    if (!body) {
      body = KbBlock{};
      const int64_t budget = std::min(static_cast<int64_t>(std::floor(static_cast<double>(ctx) * full_context_ratio())),
                                      full_max_tokens());
      const std::optional<std::string> full = full_text_within(wiki_dir, reader, budget);
      if (!full) {
        body->text = kb_map_text(wiki_dir, reader, map_budget);
        if (!body->text.empty()) body->mode = "map";
      } else if (!core::trim(*full).empty()) {
        body->mode = "full";
        body->text = *full;
      }
      std::lock_guard<std::mutex> lock(KB_CTX_LOCK);
      if (KB_CTX_CACHE.size() > kCacheMax) KB_CTX_CACHE.clear();
      KB_CTX_CACHE[key] = CacheValue{sig, *body};
    }
  }
  const bool english = lang == "en";
  if (body->mode == "full") body->text.insert(0, english ? FULL_HEAD_EN : FULL_HEAD_ZH);
  if (body->mode == "map") body->text.insert(0, english ? MAP_HEAD_EN : MAP_HEAD_ZH);
  return *body;
}

void clear_kb_context_cache() {
  {
    std::lock_guard<std::mutex> lock(KB_CTX_LOCK);
    KB_CTX_CACHE.clear();
  }
  std::lock_guard<std::mutex> lock(OVERVIEW_LOCK);
  OVERVIEW_CACHE.clear();
}

}  // namespace kb::chat
