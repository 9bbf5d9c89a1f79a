/*
 * Turns the JSON body of a chat call into a request with usable values, and that request into a
 * plan: one route, the messages, the sources and a reply budget. Parsing rejects nothing; a field
 * it cannot use falls back to a default. The planner narrows the overview to the requested type,
 * takes the first route that applies in the order compare, filter, meta, hits, plain, and joins
 * the system blocks with the language directive last. Given the room of a server slot, it then
 * measures the prompt and cuts it step by step, so the handler can plan again with a corrected
 * room.
 */
#include "chat/chat_prompt.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "chat/code_blocks.h"
#include "chat/context.h"
#include "chat/products.h"
#include "chat/slot_fit.h"
#include "core/console.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/text.h"
#include "doctypes/ids.h"
#include "doctypes/skills.h"
#include "settings/config.h"

namespace kb::chat {

using core::Regex;

namespace {

// Like the patterns below, built on the first call and reused from then on.
const Regex& meta_re() {
  static const Regex re(
      "有哪些|哪些|列出|清單|目錄|有什麼|有甚麼|全部|所有|幾筆|幾個|幾份|幾種|幾篇|分類|類別|類型|涵蓋|收錄|整個知識庫|"
      "知識庫(有|裡|中|內|收|涵)");
  return re;
}
const Regex& compare_re() {
  static const Regex re("比較|比一比|對比|差異|差別|差在哪|哪個好|哪個比較|哪一?個較|vs|versus");
  return re;
}
// A match has two effects: plan_chat adds raw passages and definitions to the hits, and the tool
// frame is skipped when nothing is granted and no document is asked for.
const Regex& code_request_re() {
  static const Regex re(
      "xml|json|ya?ml|\\.fbt|\\.cfg|\\.xml|程式碼|原始碼|source\\s*code|\\bcode\\b|snippet|範例|範本|樣板|模板|template|"
      "語法|寫法|完整(的)?(檔|檔案|程式|內容)|structured\\s*text|演算法|algorithm",
      Regex::kIgnoreCase);
  return re;
}
// "report" has to stand as a word of its own, while "slide" is left open at its end so that
// "slides" matches too.
const Regex& wants_doc_re() {
  static const Regex re("報告|報表|投影片|簡報|word|docx|pptx?|pdf|\\breport\\b|\\bdocument\\b|\\bslide",
                        Regex::kIgnoreCase);
  return re;
}
// In English the word alone is not enough: "see the attachment" matches, "how do attachments work"
// does not, so a question about attachments in general does not bring in the no-attachment block.
const Regex& attach_ref_re() {
  static const Regex re(
      "(?:as|in|from|per|see|refer\\s+to)\\s+(?:the\\s+|another\\s+|an\\s+)*attachments?\\b|"
      "attached\\s+(?:file|document|doc|list|spec|xml|sheet)|(?:見|如|依|照|參考|根據)\\s*附件|附件(?:中|裡|內|的)|"
      "附上的(?:檔|文件|清單|資料)",
      Regex::kIgnoreCase);
  return re;
}

// language_directive quotes both of these sentences to the model, so a change here has to be made
// there as well.
const char* const NO_INFO_EN = "The knowledge base has no information on this.";
const char* const NO_INFO_ZH = "知識庫目前沒有這部分的資訊。";

// The handler sends plan.table to the client before the model's first piece, which is why the
// model is told not to print it again.
const char* const ROUTE_COMPARE =
    "【產品比較】系統已經把上面的產品規格比較表顯示給使用者,請不要再重印這張表;"
    "請用 2 到 4 句話點出這幾款產品的主要差異,以及各自適合的用途。";
const char* const ROUTE_FILTER =
    "【規格篩選】使用者在依規格找產品;下面是系統依條件篩選出、符合條件的產品清單。"
    "請依據這份清單回答並列出這些產品;不要說找不到,也不要加入清單以外的型號。";
const char* const ROUTE_FILTER_NONE =
    "【規格篩選】系統依使用者的條件篩選後,沒有任何產品符合;請如實說明沒有符合條件的產品,不要編造任何型號。";
const char* const ROUTE_META =
    "【知識庫總覽】這是關於知識庫收錄內容的總覽問題;請依據下面的條目索引如實回答,依文件類型分組並以條列呈現;"
    "不要說沒有資料,只有在某個類型沒有任何條目時才說明該類型沒有條目。";
const char* const HITS_INSTRUCTION =
    "以下是知識庫中與問題相關的內容。請依據這些內容完整且詳細地回答,涵蓋相關的重點、數據、規格與條件,"
    "可以使用小標題或條列,不要只回答一兩句話。";
const char* const RAW_NOTE = "以下是來源文件中的相關原文段落;若與上面的摘要內容有出入,以原文為準。";

// Code points of a text.
size_t cps(std::string_view s) { return core::cp_length(s); }

// Takes a number or a string holding one. Infinity and NaN give nothing, which matters because
// std::clamp would let a NaN through unchanged.
std::optional<double> number_value(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string t = core::trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    try {
      const double d = core::parse_float(t);
      if (std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Anything but a number or a string that parses gives nothing, so the caller keeps its default.
std::optional<int64_t> integer_value(const json& v) {
  if (v.is_number()) return core::whole_number(v);
  if (v.is_string()) {
    try {
      return core::parse_int(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// The result points into body, so it must not be used after body is changed or gone.
const json* field(const json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// A missing field and one of another type both read as empty text; callers cannot tell the two
// apart.
std::string text_field(const json& body, const char* key) {
  const json* v = field(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// KB_CHAT_HISTORY_TURNS at this call; a value that is not a whole number counts as 1.
int64_t env_history_turns() {
  try {
    return std::max<int64_t>(1, settings::env_int("KB_CHAT_HISTORY_TURNS", 1));
  } catch (const std::exception&) {
    return 1;
  }
}

// Folds one spelling into the other for matching names and types only; the search and the prompt
// keep the user's own wording.
std::string routing_text(std::string_view text) { return core::replace_all(text, "紀錄", "記錄"); }

// The cut counts code points rather than bytes, so a Chinese character is not split.
std::string excerpt(const WikiChunk& c) { return "### " + c.title + "\n" + core::cp_prefix(c.text, 2500); }

// Two passes rather than a sort: pinned chunks come first, and within both groups the order of the
// search stays. That order decides which passages survive when room is short.
std::vector<WikiChunk> pinned_first(const std::vector<WikiChunk>& hits) {
  std::vector<WikiChunk> out;
  for (const auto& h : hits)
    if (h.pinned) out.push_back(h);
  for (const auto& h : hits)
    if (!h.pinned) out.push_back(h);
  return out;
}

}  // namespace

bool is_meta_question(std::string_view text) { return meta_re().test(text); }
bool is_compare_question(std::string_view text) { return compare_re().test(text); }
bool _is_code_request(std::string_view text) { return code_request_re().test(text); }
bool wants_document(std::string_view text) { return wants_doc_re().test(text); }
bool _mentions_attachment(std::string_view text) { return attach_ref_re().test(text); }

json ChatSource::to_json() const {
  return {{"title", title}, {"file", file}, {"source_file", source_file}, {"staging", staging}};
}

// Read once per process, unlike the history setting above, so a changed environment value takes
// effect only after a restart.
int64_t max_reply_tokens() {
  static const int64_t value = [] {
    try {
      return settings::env_int("KB_MAX_REPLY_TOKENS", 16384);
    } catch (const std::exception&) {
      return int64_t{16384};
    }
  }();
  return value;
}

// Does not throw for a field of the wrong type and does not report an empty question; the handler
// checks for that itself.
ChatRequest parse_chat_request(const json& body) {
  ChatRequest r;
  const json* messages = field(body, "messages");
  const bool has_list = messages && messages->is_array() && !messages->empty();
  if (has_list) {
    for (const auto& m : *messages) {
      if (!m.is_object()) continue;
      const std::string content = text_field(m, "content");
      if (core::trim(content).empty()) continue;
      // Every role but "assistant" becomes "user", so a "system" message in the body does not
      // reach the model as a system message.
      const std::string role = text_field(m, "role") == "assistant" ? "assistant" : "user";
      r.history.push_back({{"role", role}, {"content", content}});
    }
    // Entries cited by recent answers, for the report tool.
    const int64_t w = env_history_turns();
    // Collected from the raw list rather than from the history, so an assistant message with blank
    // content still counts here and its sources are still read.
    std::vector<const json*> assistants;
    for (const auto& m : *messages) {
      if (m.is_object() && text_field(m, "role") == "assistant") assistants.push_back(&m);
    }
    auto cited_of = [](const json& m) {
      std::vector<std::string> files;
      const json* src = field(m, "sources");
      if (!src || !src->is_array()) return files;
      for (const auto& s : *src) {
        if (!s.is_string()) continue;
        const std::string t = core::trim(s.get<std::string>());
        if (t.rfind("summaries/", 0) == 0) files.push_back(t);
      }
      return files;
    };
    // The index of the first of the last w answers: with 5 answers and w = 3 it is 2, so answers
    // 2, 3 and 4 are read. The comparison keeps the unsigned subtraction from wrapping when there
    // are fewer answers than w.
    const size_t from = assistants.size() > static_cast<size_t>(w) ? assistants.size() - static_cast<size_t>(w) : 0;
    for (size_t i = from; i < assistants.size(); ++i) {
      for (auto& f : cited_of(*assistants[i])) {
        // The search before the append keeps each file once, in the order of its first citation.
        if (std::find(r.cited_files.begin(), r.cited_files.end(), f) == r.cited_files.end()) r.cited_files.push_back(f);
      }
    }
    // The last answer alone, whatever w is; cited_files above may reach further back.
    if (!assistants.empty()) {
      for (auto& f : cited_of(*assistants.back())) {
        if (std::find(r.recent_files.begin(), r.recent_files.end(), f) == r.recent_files.end()) {
          r.recent_files.push_back(f);
        }
      }
      r.last_answer = core::trim(text_field(*assistants.back(), "content"));
    }
  } else {
    // Read only when "messages" is missing, empty or not a list. A list holding nothing but blank
    // entries leaves the history empty and does not fall back to "message".
    const std::string message = core::trim(text_field(body, "message"));
    if (!message.empty()) r.history.push_back({{"role", "user"}, {"content", message}});
  }
  // The question is also the last entry of the history; plan_chat relies on this when it leaves
  // that entry out of the earlier turns.
  if (!r.history.empty()) r.question = r.history.back()["content"].get<std::string>();
  r.context_title = core::trim(text_field(body, "context"));

  const json* web = field(body, "web_allow");
  // Only the JSON value true grants the web; the string "true" or the number 1 does not.
  r.web_allow = web && web->is_boolean() && web->get<bool>();
  r.api_mode = core::lower(text_field(body, "format")) == "json";
  r.lang = core::lower(text_field(body, "lang"));

  if (const json* t = field(body, "temperature")) r.temperature = number_value(*t);

  int64_t max_tokens = 4096;
  if (const json* m = field(body, "max_tokens")) {
    // Zero counts as not given and keeps 4096; a negative number is taken and then raised to 64 by
    // the clamp.
    if (auto v = integer_value(*m); v && *v != 0) max_tokens = *v;
  }
  // The inner max keeps the upper bound at 64 or more, because std::clamp is undefined when its
  // bounds cross. With a setting of 32 the range is 64 to 64; with 16384 a request for 100000
  // becomes 16384.
  r.max_tokens = std::clamp<int64_t>(max_tokens, 64, std::max<int64_t>(64, max_reply_tokens()));

  const json* thinking = field(body, "thinking");
  r.thinking = thinking && thinking->is_boolean() && thinking->get<bool>();

  // An unusable value leaves its key out of the sampling object altogether instead of writing a
  // default.
  auto clamp_number = [&](const char* key, double lo, double hi) {
    if (const json* v = field(body, key)) {
      if (auto d = number_value(*v)) r.sampling[key] = std::clamp(*d, lo, hi);
    }
  };
  clamp_number("top_p", 0.0, 1.0);
  if (const json* v = field(body, "top_k")) {
    if (auto k = integer_value(*v)) r.sampling["top_k"] = std::clamp<int64_t>(*k, 0, 500);
  }
  clamp_number("min_p", 0.0, 1.0);
  clamp_number("presence_penalty", -2.0, 2.0);

  r.doc_type = core::trim(text_field(body, "doc_type"));

  // API calls have a fixed default of 3 and ignore the environment setting. As with max_tokens, 0
  // means the default, and the clamp turns a negative value into 1.
  const int64_t default_turns = r.api_mode ? 3 : env_history_turns();
  int64_t turns = default_turns;
  if (const json* h = field(body, "history_turns")) {
    if (auto v = integer_value(*h); v && *v != 0) turns = *v;
  }
  r.history_turns = std::clamp<int64_t>(turns, 1, 12);

  const json* stream = field(body, "stream");
  // Streaming is the default; only a literal false turns it off.
  r.stream = !(stream && stream->is_boolean() && !stream->get<bool>());
  return r;
}

// ---- Texts of the system prompt -------------------------------------------------------

std::string chat_format_rules() {
  // Rule 4b refers to the other rules by number, so renumbering them means editing it too. Rule 5
  // holds because the sources travel in the closing record and not in the text.
  return "回答格式規則:\n"
         "1. 依據提供的知識庫內容完整且詳細地回答問題:寫出相關的重點、數據、規格、欄位、條件、步驟與背景,"
         "不要只用一兩句話帶過,再叫使用者去看連結。\n"
         "2. 寫得容易閱讀:以流暢的段落為主,需要時使用小標題與條列,關鍵詞用粗體;使用繁體中文,或使用者要求的語言。\n"
         "3. 不要使用表格語法;比較與規格請用條列或文字,一行一項。只有在使用者要的是可以原樣使用的檔案或程式碼"
         "(XML、設定檔、原始碼、演算法)時才使用程式碼區塊,而且一定要加上語言標籤,例如 xml;"
         "說明、規格與比較絕不放進程式碼區塊。\n"
         "4. 只回答所問的主題,以知識庫為依據,不要編造;某個細節沒有記載時請直接說明,但仍要提供已知的內容,"
         "不要整個拒絕回答。\n"
         "4b. 規則 1 到 4 適用於關於知識庫內容的問題;打招呼、道謝、詢問助手或系統本身、要求改寫上一個回答時,"
         "請自然地回應,不套用上述格式,也不要提到知識庫;只要問題涉及事實、數據或文件內容,就回到規則 1 到 4。\n"
         "5. 不要在內文中標註來源;系統會自動附上可點擊的條目連結與來源檔案。";
}

// Every language but "en" gets the Chinese text, also when none was given; no_attachment_block
// does the same.
std::string scope_block(const std::string& scope, const std::string& lang) {
  if (lang == "en") {
    const std::string q = "\"" + scope + "\"";
    return "=== SCOPE ===\n"
           "This conversation is restricted to knowledge-base entries of the type " + q +
           ", and the reference material has already been filtered to it; do not guess and do not refer to other "
           "categories.\n"
           "When the user asks about knowledge-base content and nothing within " + q +
           " is relevant, say that there is nothing relevant within that type and remind them that the scope can be "
           "changed above the chat box.\n"
           "That sentence is only for that case: when the request cannot be completed for another reason (a required "
           "input was never given, instructions contradict each other, a decision is needed), say plainly what is "
           "missing or conflicting, in one short line, even when the user asked for no explanation.";
  }
  const std::string q = "「" + scope + "」";
  return "=== 回答範圍 ===\n"
         "本次對話限定在文件類型" + q + "的知識庫條目,參考資料也已經過濾為這個類型;不要猜測,也不要提到其他類別。\n"
         "當使用者詢問知識庫內容,而" + q + "類型中沒有相關資料時,請說明這個類型中沒有相關資料,"
         "並提醒使用者可以在對話框上方更改回答範圍。\n"
         "這句話只用於上述情況:若因為其他原因無法完成請求(從未提供必要的輸入、指示互相矛盾、需要使用者做決定),"
         "請直接說明缺少或衝突的是什麼,即使使用者要求不要解釋,也用簡短的一行說明。";
}

std::string no_attachment_block(const std::string& lang) {
  if (lang == "en") {
    return "=== NO ATTACHMENT WAS RECEIVED ===\n"
           "The message refers to an attachment, but this chat has no attachment feature and nothing was attached; "
           "do not invent its content and do not use placeholder names.\n"
           "Say so in one short line and name the two ways to supply it: paste the content into the message, or "
           "import the file into the knowledge base through the drop zone of the Create page, which makes it "
           "searchable for later questions.\n"
           "Then either answer with what is available, marking your assumptions, or ask for the missing piece, "
           "whichever helps more; say this even when the user asked for no explanation.";
  }
  return "=== 沒有收到任何附件 ===\n"
         "使用者的訊息提到附件,但這個對話沒有附件功能,也沒有收到任何附件;不要編造附件的內容,也不要使用佔位名稱。\n"
         "請用簡短的一行說明這點,並告知兩種提供方式:把內容直接貼到訊息中,或透過「建立」頁面的拖放區把檔案匯入知識庫,"
         "之後的問題就能搜尋到它。\n"
         "接著看哪一種比較有幫助:用現有的資料回答並標明假設,或請使用者補上缺少的部分;即使使用者要求不要解釋,也要這樣說明。";
}

// The text speaks of instructions "above", so plan_chat has to append it after all other system
// blocks.
std::string language_directive(const std::string& lang) {
  if (lang == "en") {
    return "=== OUTPUT LANGUAGE: ENGLISH (highest priority) ===\n"
           "Write the whole reply in English, whatever the language of the knowledge base or of any instruction "
           "above, Chinese template phrases included. Read the Chinese sources and answer in fluent English; keep "
           "proper nouns and model numbers as they are. For a question about knowledge-base content with nothing "
           "relevant, reply exactly \"The knowledge base has no information on this.\"; that sentence never answers "
           "a greeting, a question about the assistant or a request to rephrase.";
  }
  if (lang == "zh") {
    return "=== 輸出語言:繁體中文(最高優先)===\n"
           "整個回答都使用繁體中文,不論來源資料或上面任何指示使用哪種語言。只有在關於知識庫內容的問題找不到資料時,"
           "才說「知識庫目前沒有這部分的資訊」;打招呼、詢問助手或要求改寫時不要說這句話。產品型號與專有名詞可以保留原文。";
  }
  // For an empty or other language code no directive is added, and the format rules alone settle
  // the language.
  return "";
}

std::string no_information_sentence(const std::string& lang) { return lang == "en" ? NO_INFO_EN : NO_INFO_ZH; }

// ---- Sources --------------------------------------------------------------------------

ChatSource source_of(const std::string& title, const std::string& file) {
  ChatSource s{title, file, "", ""};
  // Links to the kept upload and the converted text exist for summary entries only.
  // The page's source comes from the overview's page memo rather than a read of the page.
  if (file.rfind("summaries/", 0) == 0) {
    // An entry whose source cannot be looked up is still listed as a source; it merely has empty
    // links.
    try {
      const std::string name = core::last_component_or_empty(file.substr(std::string("summaries/").size()));
      const auto source = name.empty() ? std::nullopt : summary_source(settings::paths_for().wiki, name);
      if (source && !source->empty()) {
        s.source_file = wiki::source_file_ref(*source);
        s.staging = wiki::staging_ref(*source);
      }
    } catch (const std::exception&) {
    }
  }
  return s;
}

// Several chunks of one page give one source. Hits are told apart by file, or by title when they
// have no file, and one with neither is left out.
std::vector<ChatSource> sources_of_hits(const std::vector<WikiChunk>& hits) {
  std::vector<ChatSource> out;
  std::set<std::string> seen_files, seen_titles;
  for (const auto& h : hits) {
    if (out.size() >= MAX_SOURCES) break;
    if (!h.file.empty()) {
      if (!seen_files.insert(h.file).second) continue;
    } else if (!h.title.empty()) {
      if (!seen_titles.insert(h.title).second) continue;
    } else {
      continue;
    }
    out.push_back(source_of(h.title, h.file));
  }
  return out;
}

// ---- Planning -------------------------------------------------------------------------

namespace {

// The passages of a hits answer, added in order while they stay within `chars` characters
// and, when a cap is given, within `cap` estimated tokens; the first is always added, cut
// to the cap when it alone is over it. A cap too small for a useful piece adds none.
std::vector<std::string> take_passages(const std::vector<std::string>& candidates, size_t chars,
                                       std::optional<int64_t> cap) {
  std::vector<std::string> parts;
  size_t taken = 0;
  int64_t units = 0;
  for (const auto& part : candidates) {
    const size_t len = cps(part);
    // Six excerpts of 2500 characters plus short headings stay within 16000; a seventh would pass
    // it, so the loop ends there. It stops at the first that does not fit and does not try a
    // shorter one further down, which keeps the ranking.
    if (!parts.empty() && taken + len > chars) break;
    const int64_t cost = approx_tokens(part) + 1;
    if (cap && units + cost > *cap) {
      const int64_t left = *cap - units;
      // Only the first passage is ever cut; a later one that does not fit is dropped whole.
      if (parts.empty() && left >= 32) {
        // Cuts in proportion to the estimate: 2000 characters costing 1000 with 250 left keep 500.
        // Since the cost is not spread evenly over a text, the loop below takes off a further
        // tenth until the piece fits; it ends because the length shrinks to zero at worst.
        const size_t keep = static_cast<size_t>(static_cast<double>(len) * static_cast<double>(left) / static_cast<double>(cost));
        std::string cut = core::cp_prefix(part, keep);
        while (!cut.empty() && approx_tokens(cut) + 1 > left) cut = core::cp_prefix(cut, cps(cut) * 9 / 10);
        if (!cut.empty()) parts.push_back(std::move(cut));
      }
      break;
    }
    taken += len;
    units += cost;
    parts.push_back(part);
  }
  return parts;
}

// Must count as take_passages does, one extra per passage included, because plan_chat derives a
// cap for that function from this sum.
int64_t units_of(const std::vector<std::string>& parts) {
  int64_t n = 0;
  for (const auto& p : parts) n += approx_tokens(p) + 1;
  return n;
}

}  // namespace

// Builds the whole plan afresh on each call, which lets the handler call it again after a token
// count or a refusal for size. Without a room nothing is fitted and no reply budget is set, so the
// handler uses the request's own max_tokens.
ChatPlan plan_chat(const fs::path& wiki_dir, const ChatRequest& req, const wiki::Reader* reader,
                   const PromptRoom* room) {
  // One knowledge-base state for the whole plan: the overview, the product pages, the search
  // and the block all check their caches against the signature taken here once.
  const SignatureScope one_signature;
  ChatPlan plan;
  const std::string& question = req.question;
  const std::string& lang = req.lang;

  // Scope and overview.
  const std::string scope = req.doc_type.empty() ? "" : doctypes::normalize_doctype(req.doc_type);
  // Has to live as long as the function: without a scope, overview and names below are references
  // into it.
  const auto known = kb_overview_known(wiki_dir, 60, reader);
  std::optional<Overview> scoped;
  std::optional<NamedIndex> scoped_names;
  if (!scope.empty()) {
    const std::string scope_id = doctypes::doctype_id(scope);
    scoped.emplace();
    for (const auto& group : known->overview()) {
      // Groups are compared by type id rather than by the name they are shown under.
      if (doctypes::doctype_id(group.first) == scope_id) scoped->push_back(group);
    }
    // Built only after the loop has filled the scoped overview that it indexes.
    scoped_names.emplace(*scoped);
  }
  const Overview& overview = scoped ? *scoped : known->overview();
  const NamedIndex& names = scoped ? *scoped_names : known->names();

  // The question, the earlier turns and the previous user message.
  const size_t n = req.history.size();
  std::optional<std::string> prev_user;
  // The decrement in the condition runs before the body, so the walk starts at n - 2 and skips the
  // question: with 3 entries it looks at 1, then 0. An empty history ends it at once.
  for (size_t i = n > 0 ? n - 1 : 0; i-- > 0;) {
    if (req.history[i]["role"] == "user") {
      prev_user = req.history[i]["content"].get<std::string>();
      break;
    }
  }
  const std::string routing = routing_text(question);

  auto named = names.named(routing, overview);
  // Taken before the fallback below, so an entry named only in the previous message gives a focus
  // for the search but does not keep the question off the meta route.
  const bool has_specific = !named.empty();
  std::vector<OverviewItem> focus = named;
  if (focus.empty() && prev_user) focus = names.named(routing_text(*prev_user), overview);

  std::vector<std::string> mentioned_types;
  for (const auto& [type, items] : overview) {
    // The empty type has to be skipped, since an empty string is found in every text.
    if (!type.empty() && routing.find(type) != std::string::npos) mentioned_types.push_back(type);
  }

  // Comparison and filter draw on product pages, so a conversation limited to another type must
  // not take those routes.
  const bool blocks_products = !scope.empty() && scope != doctypes::normalize_doctype("產品規格");

  // Skill first: a skill without retrieval switches the routes off.
  std::optional<doctypes::Skill> skill = doctypes::select_skill(question, doctypes::list_skills("chat"));
  const bool no_retrieval = skill && skill->no_retrieval;
  if (skill) plan.skill = skill->name;

  std::vector<Product> compare_products;
  bool compare = false;
  if (!no_retrieval && is_compare_question(routing) && !blocks_products) {
    compare_products = _find_products_for_compare(wiki_dir, routing, reader);
    // A table needs two products; with fewer the question goes on to the filter and the later
    // routes.
    compare = compare_products.size() >= 2;
  }
  std::optional<std::vector<Product>> filtered;
  // Two different outcomes: no value means the question is not a filter at all, an empty list
  // means it is one that nothing matched. The second still takes the filter route, so that the
  // model says so.
  if (!no_retrieval && !compare && !blocks_products) filtered = _filter_products(wiki_dir, routing, reader);
  const bool filter = filtered.has_value();
  // An overview question yields to anything more definite: a named entry, a comparison or a
  // filter. Naming a document type is enough to make it one, even without a word such as 列出.
  const bool meta = !no_retrieval && !overview.empty() && !has_specific && !compare && !filter &&
                    (is_meta_question(routing) || !mentioned_types.empty());

  // The knowledge-base block, before the search: on a first start it is made while the
  // search index is still being built.
  KbBlock kb;
  if (!no_retrieval) {
    kb = kb_context(wiki_dir, lang, reader, room ? std::optional<int64_t>(room->block_context()) : std::nullopt);
  }

  // Keyword search.
  std::vector<WikiChunk> hits;
  std::string context_title = req.context_title;
  if (!no_retrieval) {
    std::string query = question;
    // A question under 12 characters is likely a follow-up: 那重量呢 has 4 and names no subject, so
    // the previous message is put in front. This affects the search only; the prompt still shows
    // the question as asked.
    if (cps(question) < 12 && prev_user) query = *prev_user + " " + question;
    // A single focused entry stands in for the context title, but one sent by the client wins.
    if (focus.size() == 1 && context_title.empty() && !meta) context_title = focus[0].title;
    const size_t page_cap = context_title.empty() ? 4 : 12;
    hits = search_wiki(wiki_dir, query, 10, context_title, page_cap, scope, reader);
    if (focus.size() == 1 && !compare && !filter && !meta) hits = focus_hits(hits, focus[0]);
    // Runs before the raw passages and definitions are added, so those are not judged by this
    // filter.
    hits = drop_weak_hits(hits, context_title);
    if (_is_code_request(question) && !compare && !filter && !meta && !hits.empty()) {
      hits = _raw_backfill(wiki_dir, hits, reader);
      if (settings::env_text("KB_REF_LOOKUP", "1") != "0") {
        auto refs = _reference_lookup(wiki_dir, hits, question, reader);
        if (!refs.empty()) {
          for (const auto& r : refs) plan.refs.push_back(r.ref.value_or(""));
          core::say("  [ref] 補上 " + std::to_string(refs.size()) + " 段定義:" + core::join(plan.refs, ", "));
          // Added behind the hits; pinned_first later moves only pinned chunks forward, so the
          // rest are the first to fall when room is short.
          hits.insert(hits.end(), refs.begin(), refs.end());
        }
      }
    }
  }

  // The system prompt, in its order.
  std::vector<std::string> system;
  system.push_back(settings::current()->default_persona + "\n\n" + chat_format_rules());
  std::optional<size_t> kb_at;  // where the knowledge-base block stands in it
  if (!no_retrieval && !kb.text.empty()) {
    // The index stays right because later blocks are only appended; inserting one in front would
    // make the fitting step below erase the wrong block.
    kb_at = system.size();
    system.push_back(kb.text);
  }
  if (!scope.empty()) system.push_back(scope_block(scope, lang));
  if (_mentions_attachment(question)) system.push_back(no_attachment_block(lang));
  if (skill && !core::trim(skill->body).empty()) system.push_back(skill->body);

  // The route's instruction, user message and sources. A hits answer's passages are kept
  // apart, so that they can be cut to the slot's room.
  std::string user;
  std::vector<std::string> passages;          // candidate passages of a hits answer
  std::function<std::string(std::optional<int64_t>)> hits_user;  // its user message for a cap
  if (compare) {
    plan.route = "compare";
    // The table is used twice: here for the client, and in the user message so that the model can
    // describe the differences.
    plan.table = _compare_table(compare_products);
    system.push_back(ROUTE_COMPARE);
    for (const auto& p : compare_products) {
      if (plan.sources.size() < MAX_SOURCES) plan.sources.push_back(source_of(p.title, p.file));
    }
    user = "這是產品規格比較表:\n" + plan.table + "\n\n問題:" + question;
  } else if (filter && !filtered->empty()) {
    plan.route = "filter";
    system.push_back(ROUTE_FILTER);
    std::vector<std::string> lines;
    for (const auto& p : *filtered) {
      lines.push_back("- " + p.name());
      // Only the sources stop at MAX_SOURCES; the model is given every matching product.
      if (plan.sources.size() < MAX_SOURCES) plan.sources.push_back(source_of(p.title, p.file));
    }
    user = "符合條件的產品:\n" + core::join(lines, "\n") + "\n\n問題:" + question;
  } else if (filter) {
    plan.route = "filter";
    system.push_back(ROUTE_FILTER_NONE);
    user = "(系統篩選結果:沒有符合條件的產品)\n\n問題:" + question;
  } else if (meta) {
    plan.route = "meta";
    system.push_back(ROUTE_META);
    std::vector<std::string> lines;
    for (const auto& [type, items] : overview) {
      // When the question names types, only those are listed; otherwise all of them are.
      if (!mentioned_types.empty() &&
          std::find(mentioned_types.begin(), mentioned_types.end(), type) == mentioned_types.end()) {
        continue;
      }
      std::vector<std::string> titles;
      for (const auto& item : items) {
        titles.push_back(item.title);
        if (plan.sources.size() < MAX_SOURCES) plan.sources.push_back(source_of(item.title, item.file));
      }
      lines.push_back("【" + type + "】(共 " + std::to_string(items.size()) + " 筆):" + core::join(titles, "、"));
    }
    user = "這是知識庫目前收錄的條目,依文件類型分類:\n" + core::join(lines, "\n") + "\n\n使用者的問題:" + question;
  } else if (!hits.empty()) {
    plan.route = "hits";
    plan.sources = sources_of_hits(hits);
    // In full mode the hits are merely pointed to by title, and only raw excerpts are quoted, four
    // at most. In any other mode the excerpts of the hits are themselves the material for the
    // answer.
    if (kb.mode == "full") {
      std::string head = "問題:" + question;
      std::vector<std::string> titles;
      for (size_t i = 0; i < hits.size() && i < 5; ++i) {
        if (!hits[i].raw && std::find(titles.begin(), titles.end(), hits[i].title) == titles.end()) {
          titles.push_back(hits[i].title);
        }
      }
      if (!titles.empty()) head += "\n\n(參考:知識庫裡與這個問題最相關的條目是 " + core::join(titles, "、") + ")";
      for (const auto& h : pinned_first(hits)) {
        if (passages.size() >= 4) break;
        if (h.raw) passages.push_back(excerpt(h));
      }
      // head is copied because it ends with this block while the function is called again during
      // fitting; passages is declared outside and can be held by reference.
      hits_user = [head, &passages](std::optional<int64_t> cap) {
        const auto raw = take_passages(passages, std::string::npos, cap);
        if (raw.empty()) return head;
        return head + "\n\n" + std::string(RAW_NOTE) + "\n\n" + core::join(raw, "\n\n");
      };
    } else {
      for (const auto& h : pinned_first(hits)) passages.push_back(excerpt(h));
      hits_user = [&question, &passages](std::optional<int64_t> cap) {
        return std::string(HITS_INSTRUCTION) + "\n\n" + core::join(take_passages(passages, 16000, cap), "\n\n") +
               "\n\n問題:" + question;
      };
    }
    user = hits_user(std::nullopt);
  } else {
    plan.route = "plain";
    user = question;
  }

  const std::string directive = language_directive(lang);
  if (!directive.empty()) system.push_back(directive);

  const size_t before = n > 0 ? n - 1 : 0;
  // A turn is two messages. With 10 entries and history_turns = 2, before is 9, keep is 4 and
  // first_turn is 5, so entries 5 to 8 are sent ahead of the question.
  const size_t keep = static_cast<size_t>(2 * req.history_turns);
  size_t first_turn = before > keep ? before - keep : 0;
  // Reads system, user and first_turn by reference, so each cut below changes one of them and
  // calls this again; plan.units is out of date until then.
  auto assemble = [&] {
    plan.messages = json::array();
    plan.messages.push_back({{"role", "system"}, {"content", core::join(system, "\n\n")}});
    for (size_t i = first_turn; i < before; ++i) plan.messages.push_back(req.history[i]);
    plan.messages.push_back({{"role", "user"}, {"content", user}});
    plan.units = message_units(plan.messages);
  };
  assemble();
  if (room) {
    // Fitted into the slot: the passages shrink first, then the oldest turns go, then the
    // knowledge-base block; the question always stays whole.
    const int64_t limit = room->prompt_units();
    if (plan.units > limit && hits_user) {
      // Uses the same character limit as hits_user did, otherwise the sum would not describe the
      // passages now in the prompt.
      const int64_t now = units_of(take_passages(passages, kb.mode == "full" ? std::string::npos : 16000, std::nullopt));
      // The cap is the present cost less the overrun: passages of 3000 in a prompt of 9000 against
      // a limit of 8000 may keep 2000. When the overrun is larger than the passages the cap is 0
      // and none are kept.
      user = hits_user(std::max<int64_t>(0, now - (plan.units - limit)));
      assemble();
    }
    while (plan.units > limit && first_turn < before) {
      // Moves on by two messages at a time and stops at the question: with before = 9, first_turn
      // goes from 5 to 7 to 9.
      first_turn = std::min(before, first_turn + 2);
      assemble();
    }
    if (plan.units > limit && kb_at) {
      system.erase(system.begin() + static_cast<std::ptrdiff_t>(*kb_at));
      kb_at.reset();
      assemble();
    }
    // Has to follow the last assemble, because the budget depends on the final size of the prompt.
    // The handler takes it in place of the requested max_tokens.
    plan.max_tokens = room->reply_budget(plan.units, req.max_tokens);
  }
  return plan;
}

}  // namespace kb::chat
