/*
 * Builds a report from knowledge-base entries, retrieved fragments and an optional conversation.
 * compose_report drives it: it lays the material out as text, sends it to the model with a system
 * prompt, and reads the sections back from the JSON in the answer. Without a model, material or a
 * usable answer, fallback builds the report from the raw entries or fragments, so both roads end
 * in a ReportDoc. A table and appendix sections are added after the model has answered. Text sizes
 * are counted in code points, not bytes.
 */
#include "report/compose.h"

#include <functional>
#include <map>
#include <set>

#include "core/text.h"

namespace kb::report {

namespace {

// Entries and model answers may hold another JSON type where text is expected: null gives nothing,
// strings come without quotes, and the rest is compact JSON, so a list keeps its brackets.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return core::dump_compact(v);
}

std::string entry_heading(const json& entry) {
  const std::string title = core::get_string(entry, "title");
  return title.empty() ? core::get_string(entry, "file") : title;
}

// scope_rule refers to this section by its title, so the wording of the two has to stay in step in
// both languages.
std::string conversation_head(bool english, bool scope) {
  if (english)
    return scope ? "### Conclusion already reached in the conversation (**the topic and scope of this report follow "
                   "this section**)"
                 : "### Conclusion already reached in the conversation (this report continues it; do not start a "
                   "different account)";
  return scope ? "### 對話中已經得出的結論(**這份報告的主題與範圍以這一段為準**)"
               : "### 對話中已經得出的結論(這份報告要延續它,不要另起一套說法)";
}

// Goes through fill, which is why the literal braces of the JSON sample are doubled. The numbering
// matters too: scope_rule overrides requirement 4 by its number.
const char* kTemplateEn =
    "You write a report from a knowledge base on the topic “{topic}”. It is for use outside the company, so it must "
    "be complete, specific and verifiable.\n"
    "Write only from the material that follows; add nothing and infer nothing. Where the material lacks something, "
    "say so in that section (“not recorded in the knowledge base”).\n"
    "Output JSON in exactly this shape and nothing else:\n"
    "{{\n"
    "  \"summary\": \"Executive summary of the whole report, 6-10 sentences, stating the scope, the key figures and "
    "the conclusions\",\n"
    "  \"sections\": [\n"
    "    {{\"heading\": \"Section heading\", \"body\": \"Body text; separate paragraphs with \\\\n\", \"bullets\": "
    "[\"point one\", \"point two\"]}}\n"
    "  ]\n"
    "}}\n"
    "Requirements:\n"
    "1. Four to eight sections ordered by topic (for example overview, analysis by aspect, cross-comparison, risks "
    "and limits, conclusion), neither in the material's order nor one section per source.\n"
    "2. At least 3 paragraphs per section and 3 sentences per paragraph, with background, figures, conditions and "
    "consequences from the material, then 3 to 8 concrete facts as bullets. Err on the long side.\n"
    "3. Specifics must appear: numbers, amounts, units, dates, model names, organisations, ratios, periods.\n"
    "4. Every source entry provided is used somewhere.\n"
    "5. Where sources disagree, state both and attribute each; neither choose nor average.\n"
    "6. No table syntax and no code fences; use bullets for parallel information.\n"
    "7. {lang_rule}Keep numbers, model names and dates exactly as they stand in the material: no rounding, no "
    "rewording.";

// Keeps the placeholders, JSON keys and requirement numbers of the English template.
// compose_report looks up summary and sections by these names, so the keys must not be translated.
const char* kTemplateZh =
    "你要根據知識庫撰寫一份主題為「{topic}」的報告,供公司對外使用,所以必須完整、具體、可查核。\n"
    "只能根據後面提供的材料撰寫,不要添加或推測任何內容;材料不足之處,請在該章節直接寫明「知識庫中未記載」。\n"
    "請輸出以下格式的 JSON,不要有其他文字:\n"
    "{{\n"
    "  \"summary\": \"整份報告的執行摘要，6~10 句，講清楚涵蓋範圍、關鍵數據與結論\",\n"
    "  \"sections\": [\n"
    "    {{\"heading\": \"章節標題\", \"body\": \"段落內文，可多段用 \\\\n 分隔\", \"bullets\": [\"重點一\", "
    "\"重點二\"]}}\n"
    "  ]\n"
    "}}\n"
    "要求:\n"
    "1. 四到八個章節,依主題邏輯編排(例如概述、各面向分析、交叉比較、風險與限制、結論),不要照材料順序,也不要一個來源一章。\n"
    "2. 每章至少 3 段、每段至少 3 句,寫出材料中的背景、數據、條件與影響,再用 3~8 條條列寫出具體事實;寧長勿短。\n"
    "3. 一定要寫出具體內容:數字、金額、單位、日期、型號、機構、比例、期間。\n"
    "4. 提供的每一則來源條目都要用到。\n"
    "5. 來源說法不一致時,兩種都寫並標明出處,不要自己取捨或平均。\n"
    "6. 不要使用表格語法,也不要用程式碼區塊;並列資訊用條列。\n"
    "7. {lang_rule}數字、型號與日期一律照材料原樣保留,不要四捨五入,也不要改寫。";

// Walks the template once and does not rescan what it inserts, so a topic that itself holds {{ or
// {lang_rule} reaches the prompt unchanged.
std::string fill(std::string templ, const std::string& topic, const std::string& lang_rule) {
  // Placeholders first, then the doubled braces.
  std::string out;
  for (size_t i = 0; i < templ.size();) {
    if (templ.compare(i, 7, "{topic}") == 0) {
      out += topic;
      i += 7;
    } else if (templ.compare(i, 11, "{lang_rule}") == 0) {
      out += lang_rule;
      i += 11;
    } else if (templ.compare(i, 2, "{{") == 0) {
      out += '{';
      i += 2;
    } else if (templ.compare(i, 2, "}}") == 0) {
      out += '}';
      i += 2;
    } else {
      out += templ[i++];
    }
  }
  return out;
}

// The result is inserted into requirement 7 directly before its next sentence, which is why the
// English text ends with a space. Values other than en and zh let the material's main language
// decide.
std::string lang_rule(const std::string& lang) {
  if (lang == "en")
    return "Write the entire report in English; this has the highest priority. Translate material that is in "
           "Chinese. ";
  if (lang == "zh") return "整份報告一律以繁體中文撰寫,這是最高優先;英文材料請翻譯成中文,不可出現簡體字。";
  return "以繁體中文撰寫;若材料以英文為主,則以英文撰寫。";
}

std::string profile_rules(const json& profile, bool english) {
  if (!profile.is_object() || profile.empty()) return "";
  std::vector<std::string> lines;
  lines.push_back((english ? "· Summary: " : "· 摘要:") + core::get_string(profile, "summary"));
  lines.push_back((english ? "· Tone and style: " : "· 語氣與體例:") + core::get_string(profile, "tone"));
  const json sections = profile.value("sections", json::array());
  // A filled list of sections wins over the free-text section_hint, which is used only when there
  // is no such list.
  if (sections.is_array() && !sections.empty()) {
    std::vector<std::string> names;
    for (const auto& s : sections) names.push_back(text_of(s));
    lines.push_back((english ? "· Follow this section skeleton; skip a section the material cannot support rather "
                               "than pad it out, and subdivide where useful:\n    "
                             : "· 依照以下章節骨架撰寫;材料撐不起的章節寧可略過也不要硬湊,需要時可再細分:\n    ") +
                    core::join(names, english ? " -> " : " → "));
  } else if (const std::string hint = core::get_string(profile, "section_hint"); !hint.empty()) {
    lines.push_back((english ? "· Sections: " : "· 章節:") + hint);
  }
  // This flag changes only the instructions; the table itself comes from the request and is put in
  // by compose_report. Without the rule the model might spend its text on repeating the same
  // figures.
  if (core::truthy(profile.value("table", json(false)))) {
    lines.push_back(english ? "· The comparison table of specifications and figures is generated and inserted by "
                              "the system: do not reproduce the whole table in your text; spend the words on what "
                              "the differences mean."
                            : "· 規格與數據的對照表由系統自動產生並插入,內文不要重抄整張表,把篇幅用在說明差異的意義。");
  }
  return core::join(lines, "\n");
}

// Asks for a top-level title, which compose_report reads only when the scope applies. The
// exception to requirement 4 is needed because the template otherwise demands that each entry be
// used.
std::string scope_rule(bool english) {
  if (english)
    return "The section “Conclusion already reached in the conversation” sets the scope of this report, with the "
           "highest priority. The user wants the analysis just seen, not everything in the sources.\n"
           "The entries are supporting material: write only what the conclusion touches, and open no section for "
           "items it never mentions (this overrides requirement 4).\n"
           "Expand on the figures, items and comparisons of the conclusion rather than copying them.\n"
           "Add a top-level \"title\" field: one line naming what the report is about, after the subject of the "
           "conclusion, never after a source document's name.";
  return "「對話中已經得出的結論」這一段決定這份報告的範圍,優先順序最高。使用者要的是剛才看到的分析,不是來源裡的全部內容。\n"
         "條目只是佐證材料:只寫結論涉及的部分,結論沒提到的項目不要另開章節(這一條優先於要求 4)。\n"
         "結論裡的數字、項目與比較要展開說明,不要照抄。\n"
         "請在最外層加上 \"title\" 欄位:一行文字,依結論的主題說明這份報告在講什麼,不可用來源文件的名稱。";
}

// The part of `text` within `max` code points, with "…" when cut.
std::string capped(const std::string& text, size_t max) {
  if (core::cp_length(text) <= max) return text;
  return core::cp_prefix(text, max) + "…";
}

// The caller must lower-case the text first. Matching is by substring, so spec also finds
// specifications.
bool contains_keyword(const std::string& lowered) {
  for (const char* k : {"對照", "規格", "指標", "比較", "comparison", "spec", "metrics"})
    if (core::contains(lowered, k)) return true;
  return false;
}

// Lists each file once. Hits come first, so a file that is found both ways keeps the hit's title;
// an empty title is replaced by the file name, and items without a file are left out.
json sources_of(const std::vector<chat::WikiChunk>& hits, const json& entries) {
  json out = json::array();
  std::set<std::string> seen;
  auto add = [&](const std::string& file, const std::string& title) {
    if (file.empty() || !seen.insert(file).second) return;
    out.push_back({{"title", title.empty() ? file : title}, {"file", file}});
  };
  for (const auto& h : hits) add(h.file, h.title);
  for (const auto& e : entries) add(core::get_string(e, "file"), core::get_string(e, "title"));
  return out;
}

// With entries, their facts become the sections by way of _appendix_sections; with none, the
// fragments are grouped under their titles. The summary tells the reader that no model composed
// the text.
ReportDoc fallback(const ComposeRequest& r, const json& sources) {
  const bool en = r.lang == "en";
  const std::string conversation = core::trim(r.conversation);
  json sections = json::array();
  std::string summary;
  if (!r.entries.empty()) {
    summary = en ? "(This report was not composed by the model; below are the raw key points of knowledge-base "
                   "entries related to “" + r.topic + "”.)"
                 : "(本報告未經模型彙整,以下為知識庫中與「" + r.topic + "」相關條目的原始重點。)";
    if (!conversation.empty())
      sections.push_back({{"heading", en ? "Conclusion from the conversation" : "對話結論"},
                          {"body", conversation},
                          {"bullets", json::array()}});
    for (auto& s : _appendix_sections(r.entries, r.lang)) sections.push_back(s);
  } else {
    summary = en ? "(This report was not composed by the model; below are the raw excerpts from the knowledge base "
                   "related to “" + r.topic + "”.)"
                 : "(本報告未經模型彙整,以下為知識庫中與「" + r.topic + "」相關的原始片段。)";
    // The map sorts its keys, so order keeps the titles as they first appear: hits titled B, A, B
    // give section B with two bullets, then A with one.
    std::vector<std::string> order;
    std::map<std::string, json> groups;
    for (const auto& h : r.hits) {
      const std::string heading = h.title.empty() ? (en ? "Untitled" : "未命名") : h.title;
      if (!groups.count(heading)) {
        order.push_back(heading);
        groups[heading] = json::array();
      }
      groups[heading].push_back(h.kind + ":" + h.text);
    }
    for (const auto& heading : order)
      sections.push_back({{"heading", heading}, {"body", ""}, {"bullets", groups[heading]}});
  }
  return ReportDoc({r.title, r.topic, r.author, summary, sections, sources, r.lang, std::nullopt});
}

}  // namespace

// Used for the English prompt, as the kinds come in Chinese. A word missing from the table goes
// through unchanged, so the fragment keeps its label.
std::string _kind_en(const std::string& kind) {
  static const std::map<std::string, std::string> words = {
      {"摘要", "summary"},   {"大綱", "outline"},      {"章節", "section"},      {"欄位", "field"},
      {"知識點", "key point"}, {"關係", "relation"},     {"實體", "entity"},       {"概念", "concept"},
      {"原文", "source text"}, {"補充來源", "additional source"}, {"補充知識點", "additional key point"}};
  auto it = words.find(kind);
  return it == words.end() ? kind : it->second;
}

// The budget counts the code points of heading, type, summary, fields and key points. Heading,
// type and summary are not cut, and list heads, the notes on left-out items and the outline are
// not counted, so the result can be longer than the budget.
std::string _fmt_entry(const json& entry, size_t budget, bool en) {
  std::vector<std::string> lines;
  lines.push_back((en ? "### Entry:" : "### 條目:") + entry_heading(entry));
  if (const std::string t = core::get_string(entry, "doc_type"); !t.empty())
    lines.push_back((en ? "Type:" : "類型:") + t);
  if (const std::string s = core::get_string(entry, "summary"); !s.empty())
    lines.push_back((en ? "Summary:" : "摘要:") + s);
  size_t used = 0;
  for (const auto& l : lines) used += core::cp_length(l);

  // Takes items until the next one would push the running total past limit, then stops, even if a
  // later one would fit. The note counts the item that failed as well: with 6 of 10 taken, it
  // reports 4. used is shared by reference, so the next list starts from what this one consumed.
  auto listing = [&](const std::vector<std::string>& items, double limit, const std::string& head,
                     const std::function<std::string(size_t)>& more) {
    std::vector<std::string> taken;
    size_t part = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const size_t n = core::cp_length(items[i]);
      if (static_cast<double>(used + part + n) > limit) {
        taken.push_back(more(items.size() - i));
        break;
      }
      part += n;
      taken.push_back(items[i]);
    }
    used += part;
    lines.push_back(head + ":\n" + core::join(taken, "\n"));
  };

  if (auto attrs = entry.find("attributes"); attrs != entry.end() && attrs->is_object() && !attrs->empty()) {
    std::vector<std::string> items;
    for (const auto& [k, v] : attrs->items()) items.push_back("  - " + k + ":" + text_of(v));
    // Fields may bring the total to 60 % of the budget, which leaves room for the key points: with
    // a budget of 800 and 100 already used, the fields get 380, and the points can then fill up to
    // 800.
    listing(items, 0.6 * static_cast<double>(budget), en ? "Key fields" : "關鍵欄位", [&](size_t n) {
      return en ? "  - (" + std::to_string(n) + " more fields not listed)"
                : "  -（另有 " + std::to_string(n) + " 個欄位未列出）";
    });
  }
  if (auto kp = entry.find("key_points"); kp != entry.end() && kp->is_array() && !kp->empty()) {
    std::vector<std::string> items;
    for (const auto& p : *kp) items.push_back("  - " + text_of(p));
    listing(items, static_cast<double>(budget), en ? "Key points" : "關鍵知識點", [&](size_t n) {
      return en ? "  - (" + std::to_string(n) + " more points not listed)"
                : "  -（另有 " + std::to_string(n) + " 條重點未列出）";
    });
  }
  if (auto ol = entry.find("outline"); ol != entry.end() && ol->is_array()) {
    std::vector<std::string> titles;
    for (const auto& c : *ol)
      if (c.is_object())
        if (const std::string t = core::get_string(c, "title"); !t.empty()) titles.push_back(t);
    if (!titles.empty()) lines.push_back((en ? "Outline:" : "章節結構:") + core::join(titles, "、"));
  }
  return core::join(lines, "\n");
}

// Orders the material as conversation, entries, fragments. A part without content adds no block,
// so blank input gives an empty string, which compose_report takes as having no material.
std::string build_context(const std::vector<chat::WikiChunk>& hits, const json& entries, size_t budget,
                          const std::string& conversation, bool scope, const std::string& lang) {
  const bool en = core::starts_with_ci(lang, "en");
  std::vector<std::string> blocks;
  const std::string conv = core::trim(conversation);
  if (!conv.empty()) blocks.push_back(conversation_head(en, scope) + "\n" + capped(conv, CONVERSATION_CAP));
  if (entries.is_array() && !entries.empty()) {
    // Entries share the budget evenly, but none is given less than 800: 24000 over 10 entries is
    // 2400 each, while over 60 it would be 400, so each gets 800 and together 48000. The budget is
    // therefore no hard limit.
    const size_t entry_budget = std::max<size_t>(800, budget / entries.size());
    for (const auto& e : entries) blocks.push_back(_fmt_entry(e, entry_budget, en));
  }
  if (!hits.empty()) {
    // Fragments get a third of the budget on top of what the entries use. The first one that does
    // not fit ends the list, so the order of hits decides which are kept.
    const size_t share = budget / 3;
    std::vector<std::string> lines;
    size_t total = 0;
    for (const auto& h : hits) {
      const std::string line = en ? "[" + h.title + " | " + _kind_en(h.kind) + "] " + h.text
                                  : "【" + h.title + "|" + h.kind + "】" + h.text;
      const size_t n = core::cp_length(line);
      if (total + n > share) break;
      total += n;
      lines.push_back(line);
    }
    if (!lines.empty())
      blocks.push_back((en ? "### Retrieved fragments\n" : "### 檢索到的相關片段\n") + core::join(lines, "\n"));
  }
  return core::join(blocks, "\n\n");
}

// The order sets the priority: the general template, then the rules of the report type, then the
// conversation's scope, the later ones claiming precedence in their own words. Both additions are
// appended after fill has run, so braces in a profile's text are left alone.
std::string _system_prompt(const std::string& topic, const std::string& lang, const json& profile,
                           bool conversation_scope) {
  const bool en = core::starts_with_ci(lang, "en");
  std::string prompt = fill(en ? kTemplateEn : kTemplateZh, topic, lang_rule(lang));
  const std::string rules = profile_rules(profile, en);
  if (!rules.empty()) {
    std::string name = core::get_string(profile, "_name");
    if (name.empty()) name = en ? "General" : "通用";
    prompt += en ? "\n\nThis report is of type “" + name +
                       "”. The following take precedence over the general requirements above:\n"
                 : "\n\n這份報告屬於「" + name + "」類型,以下規定優先於上面的一般要求:\n";
    prompt += rules;
  }
  if (conversation_scope) prompt += "\n\n" + scope_rule(en);
  return prompt;
}

// Picks the section that carries the table. The first profile section whose name holds a
// comparison keyword becomes the target; without one, the first heading in the report with such a
// keyword is taken.
void _attach_table(json& sections, const json& table, const json& profile, const std::string& lang) {
  std::string target;
  if (profile.is_object())
    for (const auto& s : profile.value("sections", json::array()))
      if (contains_keyword(core::lower(text_of(s)))) {
        target = text_of(s);
        break;
      }
  json* receiver = nullptr;
  if (!target.empty()) {
    for (auto& s : sections)
      if (s.is_object() && core::trim(core::get_string(s, "heading")) == target) {
        receiver = &s;
        break;
      }
    // The model may reword a heading, so containment in either direction is enough: the target
    // Specifications accepts Product specifications overview. The exact search has already covered
    // all sections, so it wins over a looser match that stands earlier.
    if (!receiver) {
      const std::string lt = core::lower(target);
      for (auto& s : sections) {
        if (!s.is_object()) continue;
        const std::string h = core::lower(core::trim(core::get_string(s, "heading")));
        if (core::contains(h, lt) || core::contains(lt, h)) {
          receiver = &s;
          break;
        }
      }
    }
  } else {
    for (auto& s : sections)
      if (s.is_object() && contains_keyword(core::lower(core::get_string(s, "heading")))) {
        receiver = &s;
        break;
      }
  }
  // receiver points into sections, so it has to be used before the insertion below, which can move
  // the elements.
  if (receiver) {
    (*receiver)["table"] = table;
    return;
  }
  // Nothing fits, so the table opens the report in a section of its own. With a target set, this
  // happens even if some other heading holds a keyword.
  json fresh = {{"heading", !target.empty() ? target : core::starts_with_ci(lang, "en") ? "Comparison table" : "對照表"},
                {"body", ""},
                {"bullets", json::array()},
                {"table", table}};
  sections.insert(sections.begin(), std::move(fresh));
}

// An entry gives at most 14 fields and 8 key points, 22 bullets in all. fallback uses the same
// sections as the main text of its report.
json _appendix_sections(const json& entries, const std::string& lang) {
  const bool en = lang == "en";
  json out = json::array();
  if (!entries.is_array()) return out;
  for (const auto& e : entries) {
    json bullets = json::array();
    if (auto attrs = e.find("attributes"); attrs != e.end() && attrs->is_object()) {
      size_t n = 0;
      for (const auto& [k, v] : attrs->items()) {
        if (n++ >= 14) break;
        bullets.push_back(k + (en ? ": " : ":") + text_of(v));
      }
    }
    if (auto kp = e.find("key_points"); kp != e.end() && kp->is_array())
      for (size_t i = 0; i < kp->size() && i < 8; ++i) bullets.push_back(text_of((*kp)[i]));
    // The appendix holds an entry's facts; a summary alone is no section of its own.
    if (bullets.empty()) continue;
    const std::string summary = core::trim(core::get_string(e, "summary"));
    out.push_back({{"heading", (en ? "Appendix: " : "附錄:") + entry_heading(e)},
                   {"body", summary},
                   {"bullets", bullets}});
  }
  return out;
}

ReportDoc compose_report(const ComposeRequest& r) {
  const json sources = sources_of(r.hits, r.entries);
  const std::string material =
      build_context(r.hits, r.entries, CONTEXT_BUDGET, r.conversation, r.scope_to_conversation, r.lang);
  // The prompt allows only what the material holds, so with none there is nothing to ask the
  // model.
  if (!r.call_llm || core::trim(material).empty()) return fallback(r, sources);
  // With a blank conversation the scope is dropped, since the prompt would otherwise point to a
  // section that build_context left out.
  const bool scope = r.scope_to_conversation && !core::trim(r.conversation).empty();
  std::optional<json> answer;
  try {
    llm::CallOptions options;
    options.max_tokens = r.max_tokens;
    const std::string text = r.call_llm(_system_prompt(r.topic, r.lang, r.profile, scope), material, options).content;
    // Models often wrap their JSON in prose or a code fence. Cutting from the first { to the last
    // } drops the wrapping, so Sure: {"a": 1} Done is parsed as {"a": 1}.
    const size_t a = text.find('{');
    const size_t b = text.rfind('}');
    if (a != std::string::npos && b != std::string::npos && b > a) answer = core::try_parse_json(text.substr(a, b - a + 1));
  } catch (const std::exception&) {
    // A failed model call is not passed on to the caller; the report is then built from the raw
    // material.
    answer.reset();
  }
  if (!answer || !answer->is_object()) return fallback(r, sources);
  auto secs = answer->find("sections");
  // An answer without sections counts as failed, whether they are missing, null or empty.
  if (secs == answer->end() || secs->is_null() || (secs->is_array() && secs->empty()) ||
      (!secs->is_array() && !core::truthy(*secs)))
    return fallback(r, sources);
  std::string title = r.title;
  // Only scope_rule asks for a title, so one in another answer is ignored. It replaces the
  // request's title when 2 to 60 code points remain after the quotation marks are stripped;
  // otherwise the request's title stays.
  if (scope) {
    if (auto t = answer->find("title"); t != answer->end()) {
      const std::string cand = trim_marks(core::trim(core::one_line(text_of(*t))), U"《》「」\"'");
      const size_t n = core::cp_length(cand);
      if (n >= 2 && n <= 60) title = cand;
    }
  }
  json sections = json::array();
  if (secs->is_array())
    for (const auto& s : *secs)
      if (s.is_object()) sections.push_back(s);
  // The table goes in before the appendix is added; otherwise a heading such as Appendix: Product
  // spec could be picked to receive it.
  if (r.table) _attach_table(sections, *r.table, r.profile, r.lang);
  if (r.appendix)
    for (auto& s : _appendix_sections(r.entries, r.lang)) sections.push_back(s);
  // value returns a stored null as it is, and text_of then makes it an empty summary.
  const std::string summary = text_of(answer->value("summary", json("")));
  return ReportDoc({title, r.topic, r.author, summary, sections, sources, r.lang, std::nullopt});
}

}  // namespace kb::report
