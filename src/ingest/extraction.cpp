/*
 * Builds the prompts for extracting structured records from a document, sends them through the LLM
 * client and shapes what comes back. A generic extraction resolves the language, fills the prompt
 * template, runs the text in chunks or in one pass and converts the characters of the result. The
 * client's errors are sorted on the way into refusals, contention and outages, because the callers
 * treat each differently. A narrower extraction about one named item uses its own prompt and the
 * same retry rule. The state kept between calls is the registered profile source, under its mutex,
 * and two settings read once.
 */
#include "ingest/extraction.h"

#include <cstring>
#include <mutex>

#include "core/text.h"
#include "doctypes/ids.h"
#include "doctypes/skills.h"
#include "llm/client.h"
#include "settings/config.h"
#include "settings/labels.h"
#include "settings/traditional.h"

namespace kb::ingest {

namespace {

std::mutex profile_source_mutex;
ProfileFieldsSource profile_source;  // guarded by profile_source_mutex

constexpr size_t kExampleFields = 5;

// The tokens {doc_types}, {attr_examples} and {lang_rule} are filled in by extract_system_for; the
// other braces are literal JSON for the model. {attr_examples} shares a line with the rule after
// it because each example line brings its own line break, so an empty list leaves no gap.
const char* const EXTRACT_SYSTEM_ZH = R"(你是一位嚴謹細心的知識庫維護者。請閱讀使用者提供的文件,判斷它屬於哪一種文件類型,並抽取結構化資訊。

文件類型只能從固定清單中選一個,不可以自創新的類型名稱。

只輸出一個 JSON 物件:不要任何開場白、不要解釋、不要用 markdown 的 ``` 包起來。

JSON 格式(鍵依這個順序):
{
  "title": "簡短的頁面標題",
  "doc_type": "必須是以下其中一個:{doc_types}。照清單原樣抄寫,不要改寫、翻譯或自創;都不符合時填「其他」",
  "summary": "6 到 10 句的重點摘要,可以使用 markdown 條列",
  "attributes": {"欄位名稱": "值"},
  "entities": [{"name": "名稱", "kind": "person|organization|product|technology|location|other", "note": "一句話說明", "aliases": ["別名"]}],
  "concepts": [{"name": "名稱", "note": "一句話說明", "aliases": ["別名"]}],
  "key_points": ["精確的原子事實,一句一個,帶具體數字、版本、日期、名稱"],
  "relations": [{"subject": "主體", "predicate": "動詞片語", "object": "客體"}],
  "related": ["可能相關的其他主題名稱"]
}

規則:
- attributes 是這份文件最重要的欄位,依它的類型挑選,沒有固定模板:
{attr_examples}- 只寫文件裡明確寫出的欄位;數字照原文引用,絕不猜測;一般有 8 到 20 個欄位。
- entities 是文件裡具體的人物、組織、產品、技術與地點;concepts 是抽象的主題或方法。
- aliases 很重要:列出另一種語言的名稱、全名與簡稱,讓不同語言的文件能對到同一頁;沒有就給空陣列 []。
- key_points 是可以查證的細節(數字、版本、日期、條號、金額),和敘述性的 summary 分開,一句一個,至少 8 則;只有文件完全沒有可查證的細節時才給空陣列。
- 要寫多少:把文件重新整理成好讀的形式,而不是把它縮短;讀者不必打開原始文件就要能回答問題。段落長沒有關係,漏掉數字才是錯。
- relations 只列文件明白寫出的關係,subject 與 object 要和上面列出的名稱一致;不要推論;沒有就給空陣列 []。
- 找不到的內容一律給空陣列 [] 或空物件 {}。
- {lang_rule})";

// Holds the same tokens and JSON keys as the Chinese template. Both go through the same
// replacements and their records are read in the same way, so a key or token changed in one must
// change in the other.
const char* const EXTRACT_SYSTEM_EN = R"(You are a meticulous knowledge-base maintainer. Read the document the user provides, decide which type of document it is, and extract structured information from it.

The type must be chosen from a fixed list; never create a new type name.

Output exactly one JSON object: no preamble, no explanation, no markdown ``` fences.

JSON format (keys in this order):
{
  "title": "a short page title",
  "doc_type": "exactly one of: {doc_types}. Copy it as written in the list, without rewording, translating or inventing; use Other when none fits",
  "summary": "6 to 10 sentences of key points; markdown bullets are allowed",
  "attributes": {"field name": "value"},
  "entities": [{"name": "name", "kind": "person|organization|product|technology|location|other", "note": "one sentence", "aliases": ["alias"]}],
  "concepts": [{"name": "name", "note": "one sentence", "aliases": ["alias"]}],
  "key_points": ["precise atomic facts, one sentence each, with concrete figures, versions, dates and names"],
  "relations": [{"subject": "subject", "predicate": "verb phrase", "object": "object"}],
  "related": ["names of possibly related topics"]
}

Rules:
- attributes are the fields that matter most for this document, chosen by its type; there is no fixed template:
{attr_examples}- Only fields the document states; quote figures exactly and never guess; 8 to 20 fields is normal.
- entities are the concrete people, organisations, products, technologies and places in the document; concepts are abstract topics or methods.
- aliases matter: list the name in the other language, the full name and the abbreviation, so that documents in different languages resolve to the same page; an empty array [] when there are none.
- key_points are the checkable details (figures, versions, dates, clause numbers, amounts), distinct from the narrative summary, one sentence each, at least 8; an empty array only when the document holds no checkable detail.
- How much to write: restructure the document into a readable form rather than shortening it; a reader must be able to answer questions without opening the source document. A long section is right, a lost figure is not.
- relations are only those the document states outright, with subject and object matching the names listed above; never inferred; an empty array [] when there are none.
- Anything not found is an empty array [] or an empty object {}.
- {lang_rule})";

// Both versions exempt doc_type from the language rule, since the type has to match an entry of
// the fixed list as written. English output is translated, while the Chinese version keeps the
// document's own language and appends the shared PROMPT_RULE.
std::string lang_rule(bool en) {
  if (en)
    return "Language: write everything in English and translate the title, attribute names and values, summary, "
           "key points, outline and notes. Copy numbers, model and part numbers, versions, dates and units "
           "verbatim. Proper nouns without an established English form stay as they are, with a short English "
           "gloss; where an English name exists, use it and put the source-language name into the aliases. "
           "Translate faithfully: drop no detail and invent no fact. doc_type is picked from the list as written.";
  return std::string("語言:除了 doc_type 之外的所有內容(標題、欄位名稱與值、重點、說明)都保留文件原本的語言,"
                     "不要翻譯;doc_type 一律從清單照抄。") +
         settings::PROMPT_RULE;
}

std::string condense_prompt(bool en) {
  if (en)
    return "You are a knowledge-base editor. Below are the summaries of the sections of one document. Merge them "
           "into one coherent summary of 8 to 14 sentences without repetition. Keep every concrete figure, model "
           "number, date and amount the sections state. Output only the summary text, without a preamble. Write "
           "in English, translating where needed.";
  return std::string("你是知識庫編輯。以下是同一份文件各段落的摘要,請把它們合併成一段連貫、不重複的摘要,"
                     "共 8 到 14 句。各段提到的每一個具體數字、型號、日期與金額都要保留。"
                     "只輸出摘要內容,不要開場白。保持輸入內容的語言。") +
         settings::PROMPT_RULE;
}

// The kind is added in brackets only when it is not blank: name X with kind " tool " gives
// 「X」(tool), and a blank kind gives 「X」 alone. The prompt is Chinese for every caller, but asks
// the model to keep the source's language. The two keys it requests are the ones extract_about
// reads.
std::string about_prompt(const std::string& name, const std::string& kind) {
  const std::string item = "「" + name + "」" + (core::trim(kind).empty() ? "" : "(" + core::trim(kind) + ")");
  return "使用者想要深化" + item +
         "這個項目的內容。請閱讀以下新的來源,只挑出和它直接相關的資訊。\n\n"
         "只輸出一個 JSON 物件,不要開場白,也不要用 ``` 包起來:\n"
         "{\n"
         "  \"summary\": \"根據這份來源,用 2 到 4 句話說明「" +
         name +
         "」;來源幾乎沒有提到它時給空字串\",\n"
         "  \"key_points\": [\"和它直接相關、精確、可查證的重點,一句一個\"]\n"
         "}\n\n"
         "規則:\n"
         "- 只根據這份來源,忠實引用,不要猜測,不要放無關的內容。\n"
         "- 來源沒有討論這個項目時,summary 給空字串,key_points 給空陣列 []。\n"
         "- 保留來源的語言。";
}

std::vector<ProfileFields> profiles_for(const std::string& lang) {
  ProfileFieldsSource source;
  {
    // The source is copied under the lock and called after its release, so a slow source does not
    // hold up set_profile_fields_source, and one that registers another source cannot deadlock.
    std::lock_guard lock(profile_source_mutex);
    source = profile_source;
  }
  if (!source) return {};
  try {
    return source(lang);
  } catch (const std::exception&) {
    // The examples are optional, so a failing source costs the prompt its example lines and not
    // the extraction.
    return {};
  }
}

}  // namespace

int64_t extract_max_tokens() {
  // The exception is caught inside the initialiser. If it escaped, the static would stay
  // uninitialised and each later call would read the setting and throw again.
  static const int64_t v = [] {
    try {
      return settings::env_int("EXTRACT_MAX_TOKENS", 8192);
    } catch (const std::exception&) {
      return int64_t{8192};
    }
  }();
  return v;
}

std::optional<std::string> reasoning_effort() {
  static const std::optional<std::string> v = [] {
    std::string e = core::trim(settings::env_text("REASONING_EFFORT", "low"));
    // A value of only spaces counts as empty too, and none tells the call to send no effort.
    return e.empty() ? std::nullopt : std::optional<std::string>(e);
  }();
  return v;
}

// "EN-us" gives "en" and "fr" gives "zh". Only an empty argument falls back to the setting, which
// is returned as it stands.
std::string prompt_lang(std::string_view lang) {
  if (lang.empty()) return settings::lang();
  return core::starts_with_ci(lang, "en") ? "en" : "zh";
}

void set_profile_fields_source(ProfileFieldsSource source) {
  // A prompt being built at this moment keeps the source it has already copied; the new one
  // applies from the next prompt on.
  std::lock_guard lock(profile_source_mutex);
  profile_source = std::move(source);
}

std::string attr_examples(const std::vector<ProfileFields>& profiles, std::string_view lang) {
  const bool en = prompt_lang(lang) == "en";
  std::string out;
  for (const auto& p : profiles) {
    std::vector<std::string> fields;
    for (const auto& f : p.fields) {
      // The limit counts the fields kept, not those looked at, so blank entries use up no place:
      // "A", " ", "B" become "A, B".
      if (fields.size() >= kExampleFields) break;
      std::string t = core::trim(f);
      if (!t.empty()) fields.push_back(std::move(t));
    }
    if (fields.empty()) continue;
    out += "  · " + p.type_name + (en ? " → e.g. " : " → 例如 ") + core::join(fields, en ? ", " : "、") + "\n";
  }
  return out;
}

std::string extract_system_for(std::string_view lang) {
  const std::string lg = prompt_lang(lang);
  const bool en = lg == "en";
  std::string prompt = en ? EXTRACT_SYSTEM_EN : EXTRACT_SYSTEM_ZH;
  // Each replacement scans the whole prompt, including text inserted by the ones before it, so a
  // token inside a type name or an example field would be filled in as well.
  prompt = core::replace_all(prompt, "{doc_types}", core::join(doctypes::doc_type_options(lg), en ? ", " : "、"));
  prompt = core::replace_all(prompt, "{attr_examples}", attr_examples(profiles_for(lg), lg));
  prompt = core::replace_all(prompt, "{lang_rule}", lang_rule(en));
  return prompt;
}

std::string build_server_root() {
  std::string url = llm::_resolve_build_target().url;
  // The longer tail has to come first: the shorter one also matches a URL ending in
  // /v1/chat/completions and would leave /v1 behind. A URL with neither tail, or consisting of
  // nothing but a tail, is returned unchanged.
  for (const char* tail : {"/v1/chat/completions", "/chat/completions"}) {
    if (url.size() > std::strlen(tail) && url.ends_with(tail)) {
      url.resize(url.size() - std::strlen(tail));
      break;
    }
  }
  return url;
}

namespace {

// A call broken off by a full shared context: the server's own words say so, or a stream
// error event or 5xx came from slots that share one cache, while the server is up.
bool is_contention(const llm::LlmError& e) {
  const bool full = e.server_message() == llm::CONTEXT_FULL_MESSAGE;
  // A bad answer counts only when it carries a message from the server, which is how a stream
  // error event shows; one without a message is left to propagate as it came.
  const bool broke_off = (e.kind() == llm::LlmError::Kind::kBadAnswer && !e.server_message().empty()) ||
                         (e.kind() == llm::LlmError::Kind::kHttpStatus && e.http_status() >= 500);
  if (!full && !broke_off) return false;
  // The probe runs only after the tests that need no request, so unrelated errors cost none. A
  // server that is down makes this an outage, whatever its message said.
  if (!llm::healthcheck()) return false;
  if (full) return true;
  // Without the server's own words, a broken stream or a 5xx is contention only if the slots are
  // known to share a cache. When the slots cannot be read, the error stays an ordinary failure.
  const auto slots = llm::served_slots(build_server_root());
  return slots && slots->shared;
}

// Builds the same message in Chinese and in English. The server's own text follows the status
// after a colon, and is left out with its colon when empty.
ClientRefused client_refused(int status, const std::string& message) {
  const std::string said = message.empty() ? "" : ": " + message;
  return ClientRefused(
      "模型伺服器拒絕了本系統的請求(HTTP " + std::to_string(status) + said +
          "):它要求 API 金鑰。請到「模型設定」的雲端 API 填入這台伺服器的網址(基礎網址)與它的金鑰,"
          "並把知識庫建置指派給雲端;填好後整理會自動繼續,佇列中的文件都會保留。",
      "The model server refused this system's requests (HTTP " + std::to_string(status) + said +
          "): it requires an API key. In Model Settings, enter this server's address as the cloud API base URL "
          "and its key as the cloud API key, and assign building to the cloud; building then resumes by itself "
          "and every queued document is kept.");
}

}  // namespace

llm::CallResult extraction_call(const std::string& system, const std::string& user, int64_t max_tokens,
                                const std::optional<std::string>& effort) {
  llm::CallOptions options;
  options.max_tokens = max_tokens;
  options.reasoning_effort = effort;
  try {
    return llm::call_llm(system, user, options);
  } catch (const llm::LlmError& e) {
    const int status = e.http_status();
    const bool http = e.kind() == llm::LlmError::Kind::kHttpStatus;
    // This test comes first because 401 and 403 also lie in the 4xx range below, where they would
    // be blamed on the chunk and skip it instead of holding the queue.
    if (http && (status == 401 || status == 403)) throw client_refused(status, e.server_message());
    // Tested before the general 4xx case, so that a full shared context reported with such a
    // status is waited for and not treated as a refusal.
    if (is_contention(e)) throw ContextContention(e.what());
    // A time-out (408) or a rate limit (429) passes with time: those stay outages.
    if (http && status >= 400 && status < 500 && status != 408 && status != 429) {
      const auto counts = llm::context_refusal_of(e);
      throw CallRefused(e.what(), e.context_exceeded(), counts ? counts->prompt_tokens : 0,
                        counts ? counts->context : 0);
    }
    // Rethrows the client's own exception object, so callers still see its type, kind and status.
    throw;
  }
}

LlmReply reply_of(llm::CallResult&& result, int64_t max_tokens) {
  const llm::CallMeta& m = result.meta;
  // With a budget of 8192, a "length" finish after 3000 tokens means the context ran out, and
  // after 8192 that the budget did. Without a token count the two cannot be told apart, so the
  // reply is left unmarked and the usual retry applies.
  const bool full = m.finish_reason == "length" && m.completion_tokens && *m.completion_tokens < max_tokens;
  return LlmReply{std::move(result.content), result.meta.finish_reason, full};
}

CallFn llm_call() {
  return [](const std::string& system, const std::string& user, int64_t max_tokens,
            const std::optional<std::string>& effort) {
    // The budget is passed twice, to the call and to reply_of, so that a retry with a doubled
    // budget is measured against the doubled figure.
    return reply_of(extraction_call(system, user, max_tokens, effort), max_tokens);
  };
}

json _to_trad(const json& value, std::string_view lang) {
  // An empty lang is not resolved to the knowledge-base language here and leads to conversion, so
  // extract_structured passes the language it has already resolved.
  if (core::starts_with_ci(lang, "en")) return value;
  return settings::to_traditional_deep(value);
}

// Makes a single call outside the retry rule, so a summary cut at 1024 tokens is returned as it
// is. Any standard exception, a refusal or contention included, becomes "", so a failed condensing
// does not throw away the chunks already extracted. As in _to_trad, an empty lang is not resolved
// and selects the Chinese prompt.
std::string _summarize_condense(const std::string& joined, std::string_view lang, const CallFn& call) {
  const CallFn fn = call ? call : llm_call();
  try {
    return core::trim(fn(condense_prompt(core::starts_with_ci(lang, "en")), joined, 1024, std::string("low")).text);
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<json> extract_structured(std::string_view text, const ProgressFn& progress, const LogSink& log,
                                       std::string_view out_lang, const CallFn& call) {
  const std::string lg = prompt_lang(out_lang);
  const CallFn fn = call ? call : llm_call();
  // The system prompt is built once from the whole text before any splitting, so every chunk is
  // read under the same instructions.
  const std::string system = doctypes::build_extract_system(extract_system_for(lg), text, lg);
  std::optional<json> result;
  if (settings::current()->chunked_ingest) {
    // The language and the call are captured by value, so the condenser uses the same call as the
    // chunks, including one supplied by the caller.
    CondenseFn condense = [lg, fn](const std::string& joined) { return _summarize_condense(joined, lg, fn); };
    // No ChunkRun is passed, so a chunk whose call fails is skipped without waiting for the
    // backend, and the record comes from the chunks that succeeded. An error surfaces only when no
    // reply came back at all.
    result = extract_chunked(text, fn, system, extract_json, extract_max_tokens(), reasoning_effort(), condense,
                             progress, log, lg);
  } else {
    // An empty object from the retry does not displace the first one here, while the chunked path
    // accepts any object.
    result = call_with_retry(fn, system, std::string(text), extract_max_tokens(), reasoning_effort(), extract_json,
                             RetryTake::kNonEmptyObject);
  }
  if (!result) return std::nullopt;
  return _to_trad(*result, lg);
}

// The result has both keys whatever the model sent, so callers need not test for them. A source
// that says nothing about the item gives an empty summary and an empty list, which differs from
// nothing, the answer when neither call held an object. The texts are not converted to Traditional
// characters here.
std::optional<json> extract_about(const std::string& name, const std::string& kind_label, std::string_view text,
                                  int64_t max_tokens, const std::optional<std::string>& effort, const CallFn& call) {
  const CallFn fn = call ? call : llm_call();
  auto obj = call_with_retry(fn, about_prompt(name, kind_label), std::string(text), max_tokens, effort, extract_json,
                             RetryTake::kNonEmptyObject);
  if (!obj || !obj->is_object()) return std::nullopt;
  json out = json::object();
  auto s = obj->find("summary");
  // A summary that is missing or not a string, such as a list or null, becomes "" and does not
  // throw.
  out["summary"] = s != obj->end() && s->is_string() ? core::trim(s->get<std::string>()) : "";
  // Entries that are not strings or are blank are dropped and the rest trimmed, in their order:
  // ["a ", " ", 3] becomes ["a"]. A key_points value that is not an array leaves the list empty.
  json points = json::array();
  if (auto k = obj->find("key_points"); k != obj->end() && k->is_array())
    for (const auto& p : *k)
      if (p.is_string())
        if (std::string t = core::trim(p.get<std::string>()); !t.empty()) points.push_back(t);
  out["key_points"] = std::move(points);
  return out;
}

}  // namespace kb::ingest
