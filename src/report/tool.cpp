/*
 * Runs the chat tool that compiles knowledge-base entries into a saved Word and PDF report. A call
 * settles its material in one of three ways: files the caller names, entries cited earlier in the
 * conversation, or a search on the topic. While that choice is open and confirm is not switched
 * off, the call answers with a card of candidates and writes nothing. Otherwise the material goes
 * through exclusion, localization, composing, saving and pruning, in that order. Summary pages are
 * loaded through one function that checks both path and reading right, so an entry the viewer may
 * not read simply drops out.
 */
#include "report/tool.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/console.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/text.h"
#include "report/compose.h"
#include "report/localize.h"
#include "report/profiles.h"
#include "report/store.h"
#include "settings/config.h"

namespace kb::report {

namespace {

// The search and the readable_share check are given the same limit and page cap, so both judge a
// topic over the same breadth of hits.
constexpr size_t kSearchLimit = 24;
constexpr size_t kPageCap = 8;
// Bounds only the entries picked without a user's choice; files named by the caller or taken from
// the conversation are not cut to this number.
constexpr size_t kAutoMax = 8;
// In characters: a context_summary shorter than this is treated as no conversation at all.
constexpr size_t kConversationMin = 40;
constexpr size_t kTitleDefault = 40;
// A topic with fewer characters than this left after _subject counts as naming no subject. Both
// _topic_matches and the scope decision in run rely on it.
constexpr size_t kSubjectMin = 3;
// Share of the smaller bigram set that must be common. With five pairs in the smaller set, one
// shared pair gives 0.2 and fails, two give 0.4 and pass.
constexpr double kTitleOverlap = 0.34;

// The suffix after word, docx or pdf is optional, so the bare format name is enough to match; the
// other alternatives need a verb or a noun within a few characters.
const char* kTriggers =
    "(產生|生成|做|寫|整理|彙整|匯出|輸出|給我|幫我做|幫我寫).{0,8}(報告|報表|文件|檔案)|報告.{0,6}(下載|匯出|檔)|"
    "(word|docx|pdf)\\s*(檔|文件|報告)?|(write|generate|export|make).{0,12}(report|document)";

// Words that belong to the asking rather than to the subject. _subject deletes each match wherever
// it stands, also inside a longer word, so the result serves for comparing and measuring, not for
// display. The static local compiles the pattern once, on first use.
const core::Regex& request_words() {
  static const core::Regex re(
      "(產生|生成|製作|做成|做|寫成|寫|整理|彙整|匯出|輸出|匯|輸|導出|給我|幫我|幫|給|請問|請|麻煩|可以|能不能|我|你|它|"
      "一份|一下|一個|份|個|些|的|了|把|將|用|以|拿|按|依|照|成|好|嗎|吧|呢|報告|報表|文件|文檔|檔案|檔|資料|下載|存|存成|"
      "剛才|剛剛|上面|以上|前面|這份|那份|這個|那個|這些|那些|這|那|此|內容|結果|總結|摘要|結論|word|docx|pdf|excel|"
      "report|documents?|files?|data|please|make|write|generate|export|create|save|download|summar\\w*|above|previous|"
      "these|those|this|that|it|a|an|the|for|me|my|of|on|in|to|as|into|with)",
      core::Regex::kIgnoreCase);
  return re;
}

const core::Regex& punctuation() {
  static const core::Regex re("[\\s\\-_—–,。、;:!?，．()（）「」『』\\[\\]{}<>/\\\\|\"'`]+");
  return re;
}

// Group 1 is lazy and stops at the first point where an optional filler noun and then a separator,
// the end or a word for "apart from" can follow. From 「不要 KRT-540 BIOS 那份」 it captures "KRT-540
// BIOS", leaving the filler outside the group.
const core::Regex& exclusion_zh() {
  static const core::Regex re(
      "(?:不要|不用|不含|不包(?:含|括)|排除|去掉|拿掉|除了)\\s*([^,。;:、\\n!?]{2,60}?)"
      "(?:\\s*(?:的)?\\s*(?:資料|內容|部分|那份|這份|條目|檔案|文件))?(?=\\s*(?:以外|之外)|[,。;:、\\n!?]|$)",
      core::Regex::kIgnoreCase);
  return re;
}

// Same shape as the Chinese pattern: "without the BIOS file" captures "BIOS", because the article
// is consumed before the group and the filler noun after it.
const core::Regex& exclusion_en() {
  static const core::Regex re(
      "(?:without|exclude|excluding|omit|omitting|not?\\s+includ\\w*|except)\\s+(?:the\\s+)?([^,.;:\\n!?]{2,60}?)"
      "(?:\\s+(?:data|content|part|entry|entries|file|document|report))?(?=[,.;:\\n!?]|$)",
      core::Regex::kIgnoreCase);
  return re;
}

// A text argument: trimmed; a missing or non-text value is absent (empty).
std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return core::trim(it->get<std::string>());
}

// A list argument: its non-blank text items, trimmed; a text is a list of one.
std::vector<std::string> list_arg(const json& args, const char* key) {
  std::vector<std::string> out;
  auto it = args.find(key);
  if (it == args.end()) return out;
  auto take = [&](const json& v) {
    if (!v.is_string()) return;
    std::string t = core::trim(v.get<std::string>());
    if (!t.empty()) out.push_back(std::move(t));
  };
  if (it->is_array()) {
    for (const auto& v : *it) take(v);
  } else {
    take(*it);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string stem_of_file(const std::string& file) { return fs::path(file).stem().string(); }

double round1(double x) { return std::round(x * 10.0) / 10.0; }

// Best score per summary file, files in order of first appearance.
std::vector<std::pair<std::string, double>> best_scores(const std::vector<chat::WikiChunk>& hits) {
  std::vector<std::pair<std::string, double>> out;
  // Maps a file to its index in `out`, so a better score is updated in place and the order of
  // first appearance survives.
  std::map<std::string, size_t> at;
  for (const auto& h : hits) {
    if (!h.file.starts_with("summaries/")) continue;
    // A hit without a score counts as 0, so its file is still listed but never raises the best
    // score.
    const double s = h.score.value_or(0.0);
    auto it = at.find(h.file);
    if (it == at.end()) {
      at[h.file] = out.size();
      out.emplace_back(h.file, s);
    } else if (s > out[it->second].second) {
      out[it->second].second = s;
    }
  }
  return out;
}

// Highest score first. The sort is stable, so files with equal scores keep the order in which the
// search first returned them, and the same hits give the same ranking.
std::vector<std::pair<std::string, double>> by_score(std::vector<std::pair<std::string, double>> files) {
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return files;
}

// Without a search function there are no hits, which callers handle like a topic that nothing
// covers.
std::vector<chat::WikiChunk> search(chat::ToolContext& ctx, const std::string& topic) {
  if (!ctx.search) return {};
  return ctx.search(topic, kSearchLimit, "", kPageCap, "");
}

// One row of the confirmation card. run later collects the rows marked suggested to choose the
// preselected format.
json candidate(const std::string& file, const json& entry, double score, bool suggested) {
  return json{{"file", file},
              {"title", entry_title(entry)},
              {"doc_type", core::get_string(entry, "doc_type")},
              {"score", score},
              {"suggested", suggested}};
}

// A restricted viewer is told only about what they may read, whether or not other entries
// cover the topic.
std::string no_content(const chat::ToolContext& ctx, const std::string& topic, bool en) {
  if (ctx.readable_share)
    return en ? "No entry you may read covers “" + topic + "” — nothing to compile."
              : "你可讀取的條目裡沒有與「" + topic + "」相關的內容,沒有可彙整的材料。";
  return en ? "No knowledge-base content related to “" + topic + "” was found — nothing to compile."
            : "知識庫裡找不到與「" + topic + "」相關的內容,沒有可彙整的材料。";
}

// Whether what the viewer may read covers the topic: for a restricted viewer the best
// readable summary must reach the relevance share of the best summary of the whole wiki,
// so entries that merely come first among weak hits are not taken for the topic.
bool readable_covers(const chat::ToolContext& ctx, const std::string& topic, double relevance) {
  // With relevance 0.35, a restricted viewer whose share is 0.3 gets no candidates at all, even if
  // some readable files had hits.
  return !ctx.readable_share || ctx.readable_share(topic, kSearchLimit, kPageCap) >= relevance;
}

json error(const std::string& text) { return json{{"error", text}}; }

// Makes spelling variants comparable: "KRT-540 BIOS" and "krt_540bios" both become "krt540bios".
// Text made only of blanks and dashes becomes empty, which _drop_excluded has to guard against.
std::string normalised(const std::string& text) {
  static const core::Regex re("[\\s\\-_—–]+");
  return core::lower(re.replace(text, ""));
}

const char* kExamplesZh =
    "使用者說「幫我把 KRT-540 採購清單整理成報告,不要 KRT-540 BIOS 那份」→ "
    "{\"title\": \"KRT-540 採購清單報告\", \"topic\": \"KRT-540 採購清單 料號 數量 單價\", \"exclude\": [\"KRT-540 BIOS\"]}。"
    "topic 只放要納入的內容;使用者排除的東西一律放進 exclude,絕不能寫進 topic,因為 topic 會拿去做關鍵字檢索,"
    "會把不要的條目拉進來。"
    "使用者沒講主題(例如「把上面匯出成 PDF」「把剛剛的內容做成報告」)時,以上一則助理回答的主題當 topic 與 title:"
    "例如上一則回答分析了 A100 與 B200 兩個料件的採購數字,就給 {\"title\": \"A100 與 B200 採購分析\", "
    "\"topic\": \"A100 B200 單價 數量 採購金額\"}。"
    "title 不可以是某份來源文件的名稱:使用者要的是剛才看到的分析,不是整份文件。";
const char* kExamplesEn =
    "The user says \"Make a report of the KRT-540 purchase list, without the KRT-540 BIOS one\" -> "
    "{\"title\": \"KRT-540 Purchase List Report\", \"topic\": \"KRT-540 purchase list part number quantity unit "
    "price\", \"exclude\": [\"KRT-540 BIOS\"]}. "
    "The topic holds only what is to be included; whatever the user rules out goes into exclude and never into the "
    "topic, because the topic is used for keyword search and would pull the unwanted entry in. "
    "When the sentence names no subject (\"export that as a PDF\", \"turn the above into a report\"), take the "
    "subject of the previous assistant reply as topic and title: after a reply that analysed the purchase figures "
    "of the parts A100 and B200, give {\"title\": \"A100 and B200 Purchase Analysis\", \"topic\": \"A100 B200 unit "
    "price quantity purchase amount\"}. "
    "The title is never the name of a source document: the user wants the analysis just seen, not the whole "
    "document. The title must be in English, because the file name is taken from it.";

}  // namespace

// Called when the tool unit is loaded, not for each report, so a changed setting takes effect only
// after the unit is loaded again.
ToolSettings load_tool_settings() {
  ToolSettings s;
  s.relevance = settings::env_float("KB_REPORT_RELEVANCE", 0.35);
  s.clear_max = settings::env_int("KB_REPORT_CLEAR_MAX", 3);
  return s;
}

chat::ToolSpec SPEC() {
  chat::ToolSpec spec;
  spec.name = "build_report";
  spec.triggers = std::make_shared<const core::Regex>(kTriggers, core::Regex::kIgnoreCase);
  spec.description =
      "把知識庫內容彙整成可下載的報告檔,一次產出 Word 與 PDF;只有在使用者明確要求檔案、報告或文件時才用,"
      "使用者只想在對話裡得到回答時絕對不要用。";
  spec.description_en =
      "Compiles knowledge-base content into a downloadable report file, Word and PDF at once; use it only when the "
      "user explicitly asks for a file, report or document, never when they only want an answer in the conversation.";
  // Only these three arguments are described here. run also accepts files, format, confirm,
  // context_files, recent_files and context_summary, so a change to those needs no change to this
  // text.
  spec.params = "{\"title\": \"報告標題\", \"topic\": \"要涵蓋的主題,具體、含關鍵字,會用來檢索知識庫\", \"exclude\": "
                "[\"使用者明確說不要的條目名稱或關鍵字\"]}";
  spec.params_en = "{\"title\": \"Report title, in English\", \"topic\": \"What to cover — specific, with keywords; "
                   "used to search the knowledge base\", \"exclude\": [\"entry names or keywords the user explicitly "
                   "ruled out\"]}";
  spec.examples = kExamplesZh;
  spec.examples_en = kExamplesEn;
  // Reading rights are applied entry by entry in _load_entry, through ctx.can_read.
  spec.needs_grant = false;
  return spec;
}

// Runs both language patterns over the whole text, whatever its language, and lists the Chinese
// matches first. Quotes and brackets around a phrase are trimmed before the length test, so a
// phrase of one remaining character is dropped, as is an exact repeat.
std::vector<std::string> parse_exclusions(std::string_view text) {
  std::vector<std::string> out;
  for (const core::Regex* re : {&exclusion_zh(), &exclusion_en()}) {
    for (const auto& m : re->find_all(text)) {
      const std::string phrase = trim_marks(core::trim(m.str(1)), U"「」『』\"'()（）");
      if (core::cp_length(phrase) >= 2 && !contains(out, phrase)) out.push_back(phrase);
    }
  }
  return out;
}

// What remains of a topic once request words and then punctuation are gone. 「把上面匯出成 PDF」 leaves
// nothing, which tells callers that the request only points back at the conversation.
std::string _subject(const std::string& topic) {
  return punctuation().replace(request_words().replace(topic, ""), "");
}

// The set of adjacent character pairs, lower-cased and without punctuation: "A-100" gives a1, 10
// and 00. Pairs rather than words let Chinese text be compared without splitting it into words.
// Text of fewer than two characters gives an empty set.
std::set<std::u32string> _bigrams(const std::string& text) {
  const std::u32string s = core::to_u32(core::lower(punctuation().replace(text, "")));
  std::set<std::u32string> out;
  for (size_t i = 0; i + 1 < s.size(); ++i) out.insert(s.substr(i, 2));
  return out;
}

// Tells whether the topic fits the conversation's entries; one fitting title is enough. A topic
// without a real subject fits by definition, since it can only mean what was just discussed.
bool _topic_matches(const std::string& topic, const std::vector<std::string>& titles) {
  const std::string subject = _subject(topic);
  if (core::cp_length(subject) < kSubjectMin) return true;
  const auto s = _bigrams(subject);
  if (s.empty()) return false;
  for (const auto& title : titles) {
    const auto b = _bigrams(title);
    if (b.empty()) continue;
    size_t common = 0;
    for (const auto& pair : s) common += b.count(pair);
    // Dividing by the smaller set keeps a long title from diluting a short subject: "KRT-540" has
    // five pairs, and a title containing it in full scores 5/5 however long it is.
    if (static_cast<double>(common) / static_cast<double>(std::min(s.size(), b.size())) >= kTitleOverlap) return true;
  }
  return false;
}

// Loads one summary page as a JSON entry, or nothing when the name is empty, the page is missing
// or outside the summaries folder, the viewer may not read it, or parsing fails. Callers skip an
// empty result, so one bad page never stops a report.
std::optional<json> _load_entry(chat::ToolContext& ctx, const std::string& file) {
  // Only the last path component is used, for the path on disk as well as for the permission key,
  // so the page checked is the page opened.
  const std::string name = core::last_component_or_empty(file);
  if (name.empty()) return std::nullopt;
  const std::string key = "summaries/" + name;
  const fs::path page = ctx.wiki_dir / "summaries" / name;
  std::error_code ec;
  if (!fs::is_regular_file(page, ec) || !core::is_inside(ctx.wiki_dir / "summaries", page)) return std::nullopt;
  // No permission function means no access, not free access.
  if (!ctx.can_read || !ctx.can_read(key)) return std::nullopt;
  try {
    const auto bytes = core::read_file_if_exists(page);
    if (!bytes) return std::nullopt;
    json entry = ctx.parse_page(core::to_valid_utf8(*bytes)).to_json();
    // Keeps the name as the caller wrote it, because exclusion compares it with the file names of
    // the hits and the final record returns it.
    entry["file"] = file;
    return entry;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Decides whether entries cited in the conversation can stand in for a search. "use" takes its
// files without asking, "ask" offers `pool` with `files` ticked, and a default Verdict makes run
// fall back to the search candidates.
Verdict assess_context(chat::ToolContext& ctx, const std::vector<std::string>& recent_in,
                       const std::vector<std::string>& older, const std::string& topic, int64_t clear_max) {
  std::vector<std::string> all;
  for (const auto* list : {&recent_in, &older})
    for (const auto& f : *list)
      if (!contains(all, f)) all.push_back(f);
  if (all.empty()) return {};
  // These three lists grow together and share their indexes; the lookup of recent types below
  // depends on that.
  std::vector<std::string> live, titles, types;
  for (const auto& f : all) {
    auto entry = _load_entry(ctx, f);
    if (!entry) continue;
    live.push_back(f);
    titles.push_back(entry_title(*entry));
    types.push_back(core::trim(core::get_string(*entry, "doc_type")));
  }
  if (live.empty()) return {};
  std::vector<std::string> recent;
  std::set<std::string> recent_types;
  for (const auto& f : recent_in) {
    auto it = std::find(live.begin(), live.end(), f);
    if (it == live.end() || contains(recent, f)) continue;
    recent.push_back(f);
    const std::string& t = types[it - live.begin()];
    if (!t.empty()) recent_types.insert(t);
  }
  // Tested against every readable entry, older ones included, and before any counting, so a change
  // of subject overrides even a single cited entry.
  if (!_topic_matches(topic, titles)) return {};
  // A negative limit counts as 0, which also keeps the iterator arithmetic below in range.
  const size_t clear = clear_max < 0 ? 0 : static_cast<size_t>(clear_max);
  // A single readable entry leaves nothing to choose, so it is used even when it is an older one
  // or the limit is 0.
  if (live.size() == 1) return {"use", live, {}, ""};
  if (recent.empty()) {
    if (live.size() <= clear) return {"use", live, {}, ""};
    // Reached only with more than `clear` live entries, so the range is valid. With a limit of 3
    // and five older entries, the first three are ticked and all five offered.
    return {"ask", std::vector<std::string>(live.begin(), live.begin() + clear), live, "drift"};
  }
  if (recent.size() > clear) return {"ask", recent, live, "many"};
  // Three different non-blank document types make the subject unclear even within the limit. With
  // clear_max below 3 the test above answers first.
  if (recent_types.size() >= 3) return {"ask", recent, live, "mixed"};
  // Once recent entries settle the matter, older ones are left out.
  return {"use", recent, {}, ""};
}

// Builds the search-based rows of the card, best first. Weak files stay in the list but unticked,
// unlike in _pick_entries, which leaves them out because nobody will look at the choice.
json _candidates(chat::ToolContext& ctx, const std::string& topic, double relevance) {
  json out = json::array();
  const auto files = best_scores(search(ctx, topic));
  if (files.empty()) return out;
  double best = 0.0;
  for (const auto& [f, s] : files) best = std::max(best, s);
  if (!readable_covers(ctx, topic, relevance)) return out;
  // With a best score of 10 and relevance 0.35 the cutoff is 3.5: a file at 4 is suggested, one at
  // 3 is only listed.
  const double cutoff = best * relevance;
  size_t position = 0;
  for (const auto& [file, score] : by_score(files)) {
    // The place is counted before loading, so a file that cannot be loaded still uses up its
    // place, and only the file ranked first overall is suggested regardless of the cutoff.
    const size_t pos = position++;
    auto entry = _load_entry(ctx, file);
    if (!entry) continue;
    // The score is rounded for the card only; the cutoff is compared with the exact value.
    out.push_back(candidate(file, *entry, round1(score), pos == 0 || score >= cutoff));
  }
  return out;
}

json _candidates_from_files(chat::ToolContext& ctx, const std::vector<std::string>& pool,
                            const std::vector<std::string>& tick) {
  json out = json::array();
  for (const auto& file : pool) {
    auto entry = _load_entry(ctx, file);
    if (!entry) continue;
    // These files come from the conversation, not from a search, so they carry score 0 and the
    // from_chat mark instead of a rank.
    json c = candidate(file, *entry, 0.0, contains(tick, file));
    c["from_chat"] = true;
    out.push_back(std::move(c));
  }
  return out;
}

// Chooses material without asking the user: the best loadable summary whatever its score, then
// others that reach the cutoff, up to kAutoMax. Material stays empty when nothing is found or the
// viewer's readable part does not cover the topic; run turns that into an error.
Material _pick_entries(chat::ToolContext& ctx, const std::string& topic, double relevance) {
  Material m;
  const auto hits = search(ctx, topic);
  if (hits.empty()) return m;
  const auto files = best_scores(hits);
  double best = 0.0;
  for (const auto& [f, s] : files) best = std::max(best, s);
  if (!readable_covers(ctx, topic, relevance)) return m;
  const double cutoff = best * relevance;
  std::vector<std::string> weak, taken;
  for (const auto& [file, score] : by_score(files)) {
    if (taken.size() >= kAutoMax) break;
    const std::string name = core::last_component_or_empty(file);
    std::error_code ec;
    if (name.empty() || !fs::is_regular_file(ctx.wiki_dir / "summaries" / name, ec)) continue;
    // The cutoff applies only once something is taken, so a weak but readable entry can still
    // carry the report when better ones cannot be loaded.
    if (!taken.empty() && score < cutoff) {
      weak.push_back(stem_of_file(file) + "(" + core::format_fixed(score, 1) + ")");
      continue;
    }
    auto entry = _load_entry(ctx, file);
    if (!entry) continue;
    m.entries.push_back(std::move(*entry));
    taken.push_back(file);
  }
  if (!weak.empty())
    core::say("  [report] 相關度不足,未納入(門檻 " + core::format_fixed(cutoff, 1) + "/最高 " +
              core::format_fixed(best, 1) + "):" + core::join(weak, "、"));
  // Hits on summaries that were not taken are removed, otherwise their text would come back into
  // the report through the hits. Hits outside summaries/ are all kept.
  for (const auto& h : hits)
    if (!h.file.starts_with("summaries/") || contains(taken, h.file)) m.hits.push_back(h);
  return m;
}

// Splits material by the user's exclusions. A key matches when it occurs anywhere in the
// normalised title or file stem, so "KRT-540 BIOS" also drops the file "krt-540_bios_v2.md".
Excluded _drop_excluded(const Material& material, const std::vector<std::string>& exclude) {
  Excluded out;
  std::vector<std::string> keys;
  for (const auto& e : exclude)
    if (auto k = normalised(e); !k.empty()) keys.push_back(std::move(k));
  if (keys.empty()) {
    out.kept = material;
    return out;
  }
  auto excluded = [&](const std::string& title, const std::string& file) {
    const std::string t = normalised(title);
    const std::string f = normalised(stem_of_file(file));
    for (const auto& k : keys)
      if (core::contains(t, k) || core::contains(f, k)) return true;
    return false;
  };
  std::vector<std::string> dropped_files;
  for (const auto& e : material.entries) {
    const std::string file = core::get_string(e, "file");
    if (excluded(entry_title(e), file)) {
      out.dropped.push_back(entry_title(e));
      dropped_files.push_back(file);
    } else {
      out.kept.entries.push_back(e);
    }
  }
  for (const auto& h : material.hits) {
    // Hits of a dropped entry go with it, even when the hit's own title does not contain the key.
    if (contains(dropped_files, h.file) || excluded(h.title, h.file)) continue;
    out.kept.hits.push_back(h);
  }
  return out;
}

// Expected refusals come back as {"error": ...}, an open choice as {"confirm": ...}, and a
// finished report as the saved record; only a report with no file written is thrown.
json run(chat::ToolContext& ctx, const json& args_in, const ToolSettings& settings) {
  const json args = args_in.is_object() ? args_in : json::object();
  const bool en = ctx.lang == "en";
  const std::string topic = text_arg(args, "topic");
  if (topic.empty()) return error(en ? "Missing topic" : "缺少主題");
  std::string title = text_arg(args, "title");
  if (title.empty()) title = core::cp_prefix(topic, kTitleDefault);
  if (title.empty()) title = en ? "Knowledge base report" : "知識庫彙整報告";
  const std::vector<std::string> exclude = list_arg(args, "exclude");
  std::vector<std::string> files = list_arg(args, "files");
  const std::string format = text_arg(args, "format");
  // Absent means true: a call that names no files and has no usable context gets the card first.
  bool confirm = true;
  if (auto it = args.find("confirm"); it != args.end()) confirm = core::truthy(*it);
  const std::vector<std::string> context_files = list_arg(args, "context_files");
  const std::vector<std::string> recent_files = list_arg(args, "recent_files");
  const std::string summary = text_arg(args, "context_summary");
  std::string conversation = core::cp_length(summary) >= kConversationMin ? summary : "";

  bool from_context = false;
  Verdict ask;
  // Files named by the caller are a decision already made, so the conversation is consulted only
  // without them.
  if (files.empty() && (!context_files.empty() || !recent_files.empty())) {
    std::vector<std::string> older;
    for (const auto& f : context_files)
      if (!contains(recent_files, f)) older.push_back(f);
    Verdict v = assess_context(ctx, recent_files, older, topic, settings.clear_max);
    if (v.action == "use") {
      // Filling `files` is what skips the card and leads to the branch for chosen entries below.
      files = v.files;
      from_context = true;
      core::say("  [report] 沿用對話中引用的 " + std::to_string(files.size()) + " 則條目,略過確認卡");
    } else if (v.action == "ask") {
      ask = v;
      core::say("  [report] 對話脈絡不明確(" + v.reason + "),改出選擇清單");
    } else {
      // The conversation was about something else, so its summary must not flow into this report
      // either.
      conversation.clear();
      core::say("  [report] 指定的主題與對話脈絡不符,改用檢索候選清單");
    }
  }

  if (files.empty() && confirm) {
    json candidates = json::array();
    std::string reason;
    if (ask.action == "ask") {
      candidates = _candidates_from_files(ctx, ask.pool, ask.files);
      std::set<std::string> listed;
      for (const auto& c : candidates) listed.insert(c["file"].get<std::string>());
      // Search results are added after the chat entries, without repeats and unticked, so only
      // what was cited in the conversation is preselected.
      for (auto c : _candidates(ctx, topic, settings.relevance)) {
        if (listed.count(c["file"].get<std::string>())) continue;
        c["suggested"] = false;
        candidates.push_back(std::move(c));
      }
      reason = ask.reason;
    } else {
      candidates = _candidates(ctx, topic, settings.relevance);
    }
    if (candidates.empty()) return error(no_content(ctx, topic, en));
    json suggested = json::array();
    for (const auto& c : candidates)
      if (core::truthy(c["suggested"])) suggested.push_back(c);
    json card = {{"title", title},
                 {"topic", topic},
                 {"exclude", exclude},
                 {"candidates", candidates},
                 {"reason", reason},
                 {"use_conversation", !conversation.empty()},
                 {"formats", profiles::options()},
                 {"format", profiles::pick(suggested.empty() ? candidates : suggested)}};
    return json{{"confirm", std::move(card)}};
  }

  Material material;
  if (!files.empty()) {
    std::set<std::string> chosen;
    for (const auto& f : files) {
      auto entry = _load_entry(ctx, f);
      if (!entry) continue;
      // Rebuilt in the form the hits use, so a file given as a bare name still matches its own
      // hits.
      chosen.insert("summaries/" + core::last_component_or_empty(f));
      material.entries.push_back(std::move(*entry));
    }
    if (material.entries.empty())
      return error(en ? "The selected entries could not be read." : "選取的條目讀不到內容。");
    for (auto& h : search(ctx, topic))
      if (!h.file.starts_with("summaries/") || chosen.count(h.file)) material.hits.push_back(std::move(h));
  } else {
    material = _pick_entries(ctx, topic, settings.relevance);
  }
  if (material.entries.empty() && material.hits.empty()) return error(no_content(ctx, topic, en));

  std::vector<std::string> dropped;
  // Applied to every source of material, so an exclusion holds even for a file that was explicitly
  // chosen.
  if (!exclude.empty()) {
    Excluded ex = _drop_excluded(material, exclude);
    dropped = ex.dropped;
    material = std::move(ex.kept);
    if (!dropped.empty())
      core::say("  [report] 已剔除 " + std::to_string(dropped.size()) + " 筆:" + core::join(dropped, "、"));
    if (material.entries.empty() && material.hits.empty())
      return error(en ? "After excluding " + core::join(exclude, ", ") + ", no material is left to compile."
                      : "排除「" + core::join(exclude, "、") + "」之後,沒有剩下可彙整的材料。");
  }

  // A format named by the caller wins over the one derived from the entries.
  const std::string profile_id = !format.empty() ? format : profiles::pick(material.entries);
  const json profile = profiles::get(profile_id, ctx.lang);
  // Localized only after exclusion, so keys are matched against the stored titles and dropped
  // entries cost no work here. The table below is built from the localized entries, so both use
  // the same wording.
  const json entries = _localize_entries(ctx.call_llm, material.entries, ctx.lang);
  const std::optional<json> table = _attr_table(entries, profile);
  // True for a request such as 「把上面匯出成 PDF」 that comes with a long enough summary: the topic names
  // nothing by itself, so the conversation sets the limits of the report.
  const bool scope = !conversation.empty() && core::cp_length(_subject(topic)) < kSubjectMin;

  ComposeRequest request;
  request.topic = topic;
  request.title = title;
  request.hits = material.hits;
  request.author = ctx.user;
  request.call_llm = ctx.call_llm;
  request.entries = entries;
  request.lang = ctx.lang;
  request.profile = profile;
  request.table = table;
  request.conversation = conversation;
  request.scope_to_conversation = scope;
  const ReportDoc doc = compose_report(request);

  json record = save_report(ctx.base_dir, doc, ctx.grant_key);
  if (record["files"].empty()) {
    // Nothing to open or download (a full disk, no renderer working): a failure, not a report.
    std::vector<std::string> why;
    for (const auto& e : record["errors"]) why.push_back(e.get<std::string>());
    const std::string text = core::join(why, "; ");
    throw core::BiRuntimeError("報告檔案無法寫入:" + text, "The report files could not be written: " + text);
  }
  // Runs after the save and passes the new stem, so this report is kept however low the limit is.
  const auto removed = prune_reports(ctx.base_dir, core::get_string(record, "stem"));
  if (!removed.empty()) core::say("  [report] 已清掉 " + std::to_string(removed.size()) + " 個過舊的報告檔");

  json headings = json::array();
  for (const auto& s : doc.sections()) headings.push_back(read_section(s).heading);
  json entry_files = json::array(), entry_titles = json::array();
  for (const auto& e : entries) {
    entry_files.push_back(core::get_string(e, "file"));
    entry_titles.push_back(entry_title(e));
  }
  record["sections"] = headings;
  record["from_context"] = from_context;
  record["from_conversation"] = !conversation.empty();
  record["entry_files"] = entry_files;
  record["topic"] = topic;
  // Replaces the requested title with the one the composed document carries.
  record["title"] = doc.title();
  record["source_count"] = entries.size();
  record["entry_titles"] = entry_titles;
  record["excluded"] = dropped;
  return record;
}

// The settings are copied into the closure, since the local variable is gone by the time a report
// is run.
chat::ToolUnit load_report_tool() {
  const ToolSettings settings = load_tool_settings();
  chat::ToolUnit unit;
  unit.spec = SPEC();
  unit.run = [settings](chat::ToolContext& ctx, const json& args) { return run(ctx, args, settings); };
  unit.parse_exclusions = parse_exclusions;
  return unit;
}

// Hands over the loader rather than a finished unit, so settings are read when the loader is
// called, not at this point.
void install_report_tool() { chat::register_tool_unit("build_report", load_report_tool); }

}  // namespace kb::report
