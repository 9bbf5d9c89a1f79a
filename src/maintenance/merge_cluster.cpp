// The asking half of the duplicate merge: the pages of a folder, the list and prompt the
// model sees, the groups it answers, and the page each named member denotes.
#include <algorithm>
#include <map>
#include <memory>

#include "auth/access.h"

#include "core/text.h"
#include "maintenance/merge.h"
#include "wiki/folders.h"
#include "wiki/front_matter.h"

namespace kb::maintenance {

// Reads the front matter once per page and keeps the path next to the values, so later steps can
// go back to the file. The order of list_pages is kept, and both the list order in _same_readers
// and the tie-breaking in _match_page rest on it.
std::vector<CollectedPage> _collect(const fs::path& folder) {
  std::vector<CollectedPage> pages;
  for (const fs::path& path : wiki::list_pages(folder)) {
    const wiki::FrontMatter front = wiki::read_front(path);
    CollectedPage page;
    page.slug = path.stem().string();
    page.name = front.get("name");
    // Without the fallback a nameless page would reach the model as a line with no name to copy
    // back.
    if (page.name.empty()) page.name = page.slug;
    page.kind = front.get("kind");
    page.aliases = wiki::parse_list_fm(front.get("aliases"));
    page.path = path;
    pages.push_back(std::move(page));
  }
  return pages;
}

std::vector<std::vector<CollectedPage>> _same_readers(const fs::path& wiki_dir, const std::string& folder,
                                                      const std::vector<CollectedPage>& pages) {
  // The shared pointer keeps this one map alive for the whole loop, so every page is judged by the
  // same labels and the iterators into it stay valid.
  const std::shared_ptr<const auth::LabelMap> labels = auth::label_map(wiki_dir);
  std::vector<std::vector<CollectedPage>> lists;
  std::map<auth::LabelSet, size_t> list_of;
  for (const CollectedPage& page : pages) {
    // A page the map does not know has no labels: only unrestricted viewers read it, and
    // it joins only pages like it.
    const auto it = labels->find(folder + "/" + page.path.filename().string());
    const auth::LabelSet set = it == labels->end() ? auth::LabelSet{} : it->second;
    // emplace leaves an existing entry alone, so at->second is the right list index either way.
    // Pages with label sets {A}, {B}, {A} get indexes 0, 1, 0: the third finds the entry of the
    // first and no new list is opened.
    const auto [at, fresh] = list_of.emplace(set, lists.size());
    if (fresh) lists.emplace_back();
    lists[at->second].push_back(page);
  }
  return lists;
}

std::string cluster_list_text(const std::vector<CollectedPage>& pages) {
  std::string out;
  for (const auto& page : pages) {
    // The prompt promises one item per line, so each field is passed through one_line before it is
    // joined. A page with all fields gives "Name  [kind]  (別名:a, b)"; empty parts are left out
    // with their brackets.
    std::string line = core::one_line(page.name);
    if (!page.kind.empty()) line += "  [" + core::one_line(page.kind) + "]";
    if (!page.aliases.empty()) line += "  (別名:" + core::one_line(core::join(page.aliases, ", ")) + ")";
    out += line + "\n";
  }
  return out;
}

std::string cluster_prompt(const std::string& label) {
  return "你是一位嚴謹的知識庫維護者。\n"
         "以下是知識庫裡的" + label + "清單,一行一項,可能附上類別(方括號)與別名。\n"
         "其中有些項目其實是同一個真實世界的對象,只是因為中文/英文、縮寫/全名而被拆成了不同項目"
         "(例如同一個人的中文名與英文名;同一個術語、它的英文名稱與縮寫)。請把這些項目找出來分成一組。\n"
         "\n"
         "只回答一個 JSON 物件,不要任何前言,也不要用程式碼區塊(code fence)包起來,格式如下:\n"
         "{ \"groups\": [ { \"canonical\": \"正規名\", \"members\": [\"名稱一\", \"名稱二\"] } ] }\n"
         "\n"
         "規則:\n"
         "1. 只把確定是同一個真實對象的項目分成一組;只是相關、範圍較廣或較窄、或屬於同一領域的項目,絕對不要合併。\n"
         "2. 每組至少兩個 members,每個成員都必須從清單逐字照抄,不可自行發明或改寫名稱。\n"
         "3. canonical 必須是 members 之一,優先選最完整、最正式的名稱。\n"
         "4. 沒有可合併的項目時,回答 { \"groups\": [] }。";
}

namespace {

// A missing key arrives here as null and, like a number or an object, becomes "", which the
// callers drop. The type check comes first because get<std::string> throws on other types.
std::string trimmed_text(const json& value) { return value.is_string() ? core::trim(value.get<std::string>()) : ""; }

}  // namespace

// An answer without a usable object or "groups" array gives an empty result, the same as an answer
// that finds no duplicates. An exception from the LLM call is not caught here and reaches the
// caller.
std::vector<DupGroup> _cluster(const std::string& label, const std::vector<CollectedPage>& pages,
                               const MergeLlmCall& call_llm, const JsonCutter& extract_json, const MergeLog&) {
  std::vector<DupGroup> groups;
  if (pages.size() < 2) return groups;
  const std::string answer = call_llm(cluster_prompt(label), cluster_list_text(pages), CLUSTER_MAX_TOKENS, "low");
  const std::optional<json> parsed = extract_json(answer);
  if (!parsed || !parsed->is_object()) return groups;
  const auto list = parsed->find("groups");
  if (list == parsed->end() || !list->is_array()) return groups;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    DupGroup group;
    group.canonical = trimmed_text(item.value("canonical", json()));
    const json members = item.value("members", json());
    if (members.is_array())
      for (const auto& m : members)
        if (std::string t = trimmed_text(m); !t.empty()) group.members.push_back(std::move(t));
    // The size is tested after blank and non-string members are gone: ["A", " ", 5] leaves one
    // name and the group is dropped. Names are kept as answered; _match_page is what ties them to
    // pages.
    if (!group.canonical.empty() && group.members.size() >= 2) groups.push_back(std::move(group));
  }
  return groups;
}

std::optional<size_t> _match_page(const std::string& name, const std::vector<CollectedPage>& pages) {
  const std::string key = wiki::norm_name(name);
  // An empty key would equal any name or alias that also normalizes to nothing, and so pick an
  // unrelated page.
  if (key.empty()) return std::nullopt;
  for (size_t i = 0; i < pages.size(); ++i)
    if (wiki::norm_name(pages[i].name) == key) return i;
  // Aliases get a second pass over all pages so that a page's own name wins wherever it stands. If
  // page 0 has the alias "ML" and page 1 the name "ML", the result is 1. Among equal matches the
  // first page wins.
  for (size_t i = 0; i < pages.size(); ++i)
    for (const auto& alias : pages[i].aliases)
      if (wiki::norm_name(alias) == key) return i;
  return std::nullopt;
}

}  // namespace kb::maintenance
