/*
 * Turns a document into a page record according to its type. profiles_from lays the stored type
 * records over the factory tables and gives one map from type name to profile; detect_in scores a
 * text against that map, and extract_with builds the prompt from the chosen profile, makes the
 * model call and coerces the answer. A profile is loose JSON that may carry stored settings, so
 * small readers such as list_at and min_points_of supply a fallback for missing keys. Type names
 * depend on the language, so a name from one language goes through translate_name before use in
 * the other.
 */
#include "doctypes/profiles.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "core/text.h"
#include "doctypes/ids.h"
#include "doctypes/store.h"
#include "settings/labels.h"

namespace kb::doctypes {

namespace {

json profile(std::vector<std::string> detect, std::vector<std::string> fields, std::vector<std::string> sections,
             const char* summary, const char* depth, const char* keep, int min_points, bool math,
             const char* description) {
  json p = json::object();
  p["detect"] = detect;
  p["fields"] = fields;
  p["sections"] = sections;
  p["summary"] = summary;
  p["depth"] = depth;
  p["keep"] = keep;
  p["min_points"] = min_points;
  p["math"] = math;
  p["description"] = description;
  return p;
}

}  // namespace

// Paired by position with _PROFILES_EN: factory_position finds an index here and profiles_from
// uses it in either table, and translate_name maps names the same way. Entries must be added,
// removed and moved in both. The names must also equal the zh names of BUILTIN_TYPES, since that
// is how a record finds its factory profile; a built-in type with no entry here is handled as one
// without a profile.
const std::vector<NamedProfile> _PROFILES_ZH = {
    {"研究論文",
     profile({"論文", "指導教授", "研究生", "摘要", "參考文獻", "研究方法", "實驗", "碩士", "博士", "abstract", "thesis",
              "university", "et al", "圖 3", "第一章"},
             {"研究生/作者", "指導教授", "機構/校系", "學位", "年份", "研究主題", "研究方法", "主要貢獻/結論", "關鍵字"},
             {"研究背景與目的", "研究方法", "實驗與結果", "結論", "參考文獻"},
             "8~12 句:研究問題是什麼、為什麼重要、用了什麼方法、得到什麼結果,以及結果的適用範圍與限制",
             "「研究方法」與「實驗與結果」是核心,各至少 250 字:方法要寫出模型、演算法、參數與資料集及其設定;"
             "結果要帶出數字(準確率、誤差、樣本數、比較基準);其他章節各至少 120 字",
             "所有方程式、變數定義、實驗數字、資料集名稱、比較基準與作者-年份引用", 10, true,
             "學位論文、期刊與研討會論文")},
    {"法規",
     profile({"法", "條", "公布", "施行", "主管機關", "罰鍰", "第一條", "第二條", "本法", "訂定", "修正", "廢止", "適用",
              "辦法", "規則", "準則"},
             {"法規名稱", "發布機關", "字號", "公布日期", "施行日期", "適用範圍", "主管機關", "罰則"},
             {"立法目的與適用範圍", "重要定義", "核心條文與義務", "罰則與罰責", "施行與附則"},
             "6~10 句:適用於誰、他們必須做什麼、何時生效、不遵守的後果",
             "「核心條文與義務」逐條寫,每條寫出條號、要求什麼、要求誰,不可合併成一段概述,至少 300 字;"
             "「罰則與罰責」寫出實際的金額範圍與處分種類;其他章節各至少 100 字",
             "每一個條號、日期、字號、金額範圍與機關名稱,一字不改照原文引用", 10, false, "法律、命令、辦法與內部規章")},
    {"財務報表",
     profile({"營收", "毛利", "淨利", "財務", "資產", "負債", "現金流", "季報", "年報", "損益", "EPS", "每股", "年增",
              "季增", "財報"},
             {"期間", "營收", "毛利", "毛利率", "營業利益", "淨利", "EPS", "年增率", "季增率"},
             {"整體經營概況", "營收與獲利", "資產負債與現金流", "重要事項與展望"},
             "6~10 句,先下結論(成長、衰退或持平),再列關鍵數字,每個數字都帶期間與單位",
             "「營收與獲利」寫出每一個數字的期間、單位與前期比較,文件有分部門、產品線或地區時照樣分開寫,至少 250 字;"
             "其他章節各至少 120 字;法說會的展望與財測完整寫進「重要事項與展望」",
             "每一個金額、百分比、期間與單位;來源說法不一致時兩種都記下", 12, false, "季報、年報、財報與法說會資料")},
    {"計劃書",
     profile({"計劃", "計畫", "提案", "目標", "期程", "時程", "預算", "里程碑", "工作項目", "交付", "分工", "效益",
              "執行方式", "甲方", "乙方", "KPI"},
             {"計劃名稱", "目標", "範圍", "提出單位", "負責單位", "期程", "預算", "里程碑", "交付項目", "預期效益"},
             {"背景與問題", "目標與範圍", "執行方法與工作項目", "期程與里程碑", "資源與預算", "風險與因應", "預期效益"},
             "6~10 句:先寫問題與目標,再寫做法、期程與資源,最後寫主要風險",
             "「執行方法與工作項目」逐項列出工作分解(誰、做什麼、產出什麼),至少 250 字;「期程與里程碑」寫出每個階段的"
             "起訖與交付物;「資源與預算」寫出經費明細與人力;其他章節各至少 100 字",
             "每一個日期、工期、金額(含幣別)、人力與負責單位", 8, false, "專案計劃、提案與企劃書")},
};

// Keywords may be written in natural case, because detect_score lower-cases them for English
// before comparing with the lower-cased text. They match inside longer words as well, so "eps"
// from "EPS" is also found in "steps".
const std::vector<NamedProfile> _PROFILES_EN = {
    {"Research paper",
     profile({"abstract", "thesis", "dissertation", "university", "et al", "we propose", "related work", "experiment",
              "dataset", "baseline", "references", "methodology", "keywords", "advisor", "arxiv"},
             {"Author(s)", "Advisor", "Institution", "Degree", "Year", "Research topic", "Method", "Main contribution",
              "Keywords"},
             {"Background and objectives", "Methodology", "Experiments and results", "Conclusion", "References"},
             "8-12 sentences: the research question, why it matters, the method, the results, and their scope and "
             "limits",
             "Methodology and Experiments and results are the core, at least 250 words each: the method names the "
             "models, algorithms, parameters and datasets with their settings; the results carry the figures "
             "(accuracy, error, sample size, baselines); other sections at least 120 words each",
             "all equations, variable definitions, experimental figures, dataset names, baselines and author-year "
             "citations",
             10, true, "Theses, journal and conference papers")},
    {"Regulation",
     profile({"shall", "pursuant to", "article", "clause", "hereby", "compliance", "effective date",
              "competent authority", "penalty", "amendment", "regulation", "directive", "in accordance with",
              "applicable"},
             {"Regulation name", "Issuing authority", "Reference number", "Published date", "Effective date", "Scope",
              "Competent authority", "Penalties"},
             {"Purpose and scope", "Key definitions", "Core provisions and obligations", "Penalties",
              "Effective date and supplementary provisions"},
             "6-10 sentences: who it applies to, what they must do, when it takes effect, the consequences of not "
             "complying",
             "Core provisions and obligations goes article by article, each with its number, what it requires and of "
             "whom, never merged into one overview, at least 300 words; Penalties states the actual amount ranges "
             "and kinds of sanction; other sections at least 100 words each",
             "every article number, date, reference number, amount range and authority name, quoted word for word",
             10, false, "Laws, ordinances, rules and internal regulations")},
    {"Financial report",
     profile({"revenue", "gross margin", "net income", "operating income", "balance sheet", "cash flow", "quarter",
              "fiscal year", "EPS", "earnings per share", "year-over-year", "YoY", "QoQ", "guidance"},
             {"Period", "Revenue", "Gross profit", "Gross margin", "Operating income", "Net income", "EPS",
              "YoY growth", "QoQ growth"},
             {"Overall performance", "Revenue and profitability", "Balance sheet and cash flow",
              "Key events and outlook"},
             "6-10 sentences, the conclusion first (growth, decline or flat), then the key figures, each with its "
             "period and unit",
             "Revenue and profitability gives every figure with its period, unit and prior-period comparison, split "
             "by segment, product line or region where the document is, at least 250 words; other sections at least "
             "120 words each; outlook and guidance from an earnings call go in full into Key events and outlook",
             "every amount, percentage, period and unit; when sources disagree, both readings are recorded", 12, false,
             "Quarterly and annual reports, earnings materials")},
    {"Project plan",
     profile({"proposal", "milestone", "deliverable", "timeline", "budget", "objectives", "scope of work",
              "work breakdown", "stakeholder", "KPI", "phase", "schedule", "resource plan", "roadmap"},
             {"Plan name", "Objectives", "Scope", "Proposed by", "Owner", "Timeline", "Budget", "Milestones",
              "Deliverables", "Expected benefits"},
             {"Background and problem", "Objectives and scope", "Approach and work items", "Timeline and milestones",
              "Resources and budget", "Risks and mitigation", "Expected benefits"},
             "6-10 sentences: the problem and the objectives first, then approach, timeline and resources, last the "
             "main risks",
             "Approach and work items lists the work breakdown item by item (who, what, output), at least 250 words; "
             "Timeline and milestones gives each phase's start, end and deliverable; Resources and budget gives the "
             "cost breakdown and headcount; other sections at least 100 words each",
             "every date, duration, amount with its currency, headcount and responsible unit", 8, false,
             "Project plans, proposals and plans of work")},
};

// The base for types without a factory profile, picked by the language code that record_lang
// returns. It has no detect list, and that is what makes with_name_detect fill in the record's
// names; a list added here would give all such types the same keywords unless their records set
// their own, and with equal scores detect_in could not tell them apart.
const json _CUSTOM_DEFAULTS = [] {
  json d = json::object();
  json zh = json::object();
  zh["fields"] = {"名稱", "日期", "對象", "重點"};
  zh["sections"] = {"概述", "重點內容", "注意事項"};
  zh["summary"] = "6~10 句:這份文件在講什麼、適用於誰、要注意什麼";
  zh["depth"] = "每個章節至少 120 字,寫出文件裡具體的數字、日期與名稱";
  zh["keep"] = "每一個數字、日期、金額、名稱與代碼,一字不改";
  zh["min_points"] = 8;
  zh["math"] = false;
  json en = json::object();
  en["fields"] = {"Name", "Date", "Parties", "Key points"};
  en["sections"] = {"Overview", "Key content", "Points to note"};
  en["summary"] = "6-10 sentences: what the document is about, whom it applies to and what to watch out for";
  en["depth"] = "at least 120 words per section, with the document's concrete figures, dates and names";
  en["keep"] = "every figure, date, amount, name and code, word for word";
  en["min_points"] = 8;
  en["math"] = false;
  d["zh"] = zh;
  d["en"] = en;
  return d;
}();

namespace {

json guidance(std::vector<std::string> triggers, const char* zh, const char* en) {
  json g = json::object();
  g["triggers"] = triggers;
  g["zh"] = zh;
  g["en"] = en;
  return g;
}

}  // namespace

// Keyed by the Chinese type name for both languages. The set differs from the profile tables: 產品規格
// is present although it has no factory profile, and 法規 has a profile but no entry here. The zh
// and en texts are not translations of each other, so a change to one has to be weighed separately
// for the other.
const json _GUIDANCE = [] {
  json g = json::object();
  g["產品規格"] = guidance(
      {"規格", "型號", "尺寸", "重量", "功耗", "處理器", "記憶體", "工作溫度", "供電", "介面", "specification",
       "specifications", "model no", "dimensions", "weight", "power consumption", "processor", "memory",
       "operating temperature", "form factor", "interface"},
      "這份文件是產品規格書。attributes 至少要有下列項目(只寫文件有寫的):型號;處理器或核心規格;記憶體與儲存;"
      "工作溫度或環境限制;供電或功耗;有列出時的尺寸與重量。\n"
      "- 數字一律連同單位一起寫。\n"
      "- 選配項目不可和標準配置混在同一個欄位,選配要在值裡標明。",
      "This document is a product datasheet. attributes must hold at least these items (only those the "
      "document states): model or part number; processor or core details; memory and storage; operating "
      "temperature or environmental limits; power input or consumption; I/O interfaces and expansion.\n"
      "- Figures with their units exactly as written, never converted or rounded.\n"
      "- One datasheet covering several SKUs keeps the SKU names in the field value instead of splitting into "
      "entries.\n"
      "- Nothing filled in from general product knowledge.");
  g["研究論文"] = guidance(
      {"摘要", "參考文獻", "研究方法", "實驗結果", "論文", "作者", "關鍵詞", "結論", "abstract", "related work",
       "methodology", "we propose", "dataset", "baseline", "references", "keywords", "et al", "experiment",
       "evaluation", "ablation"},
      "這份文件是研究論文。attributes 至少要有下列項目(只寫文件有寫的):作者;所屬機構;研究主題;一句話說明的研究方法;"
      "帶關鍵數字的結論。\n"
      "- 未來工作不可寫進結論欄位。\n"
      "- 研究方法欄位不寫完整推導。",
      "This document is a research paper. attributes must hold at least these items (only those the document "
      "states): authors; advisor (for a thesis); institution or department; year; research topic; method; main "
      "contribution or conclusion; keywords.\n"
      "- Metrics exactly as reported together with their dataset, never a bare number.\n"
      "- Formulas as LaTeX inside $...$, never prose.\n"
      "- The paper's own contribution kept apart from cited prior work.\n"
      "- Author names in their written form; other spellings and abbreviations go into aliases.");
  g["計劃書"] = guidance(
      {"計劃書", "里程碑", "期程", "預算", "目標", "執行單位", "專案提案", "企劃", "milestone", "deliverable", "scope",
       "timeline", "budget", "project plan", "proposal", "work breakdown", "stakeholder", "risk", "resource plan",
       "kick-off"},
      "這份文件是計劃書。attributes 至少要有下列項目(只寫文件有寫的):目標;負責單位;期程;預算;里程碑(多個階段寫在"
      "同一個值裡)。\n"
      "- 風險與假設不可寫進里程碑欄位,它們屬於摘要。\n"
      "- 預算數字保留幣別與單位。",
      "This document is a project plan. attributes must hold at least these items (only those the document "
      "states): project name; owner; objective; timeline or duration; budget; key milestones; deliverables.\n"
      "- Planned dates and amounts exactly as written; a range is never turned into one date.\n"
      "- What is planned kept apart from what is completed.\n"
      "- Risks and assumptions recorded when listed.\n"
      "- No invented owners or dates.");
  g["財務報表"] = guidance(
      {"財務報表", "營收", "毛利率", "損益", "資產負債", "季報", "年報", "淨利", "現金流", "revenue", "gross margin",
       "net income", "operating income", "earnings per share", "EPS", "balance sheet", "cash flow", "fiscal year",
       "quarter", "year-over-year", "guidance"},
      "這份文件是財務報表。attributes 至少要有下列項目(只寫文件有寫的):期間;營收;毛利率或毛利;淨利;文件有比較期間時的"
      "年增率或季增率。\n"
      "- 預測數字與實際數字不可放在同一個欄位,要分開標示。\n"
      "- 文件沒寫的比率不要自己算。",
      "This document is a financial report. attributes must hold at least these items (only those the document "
      "states): period; revenue; gross profit and margin; operating income; net income; EPS; YoY and QoQ growth.\n"
      "- Currency and unit exactly as printed, never converted or rescaled.\n"
      "- Forecasts kept apart from actuals and labelled.\n"
      "- A restated figure recorded with a note that it is adjusted.\n"
      "- No ratios the report does not state.");
  return g;
}();

namespace {

bool is_en(std::string_view lang) { return record_lang(lang) == "en"; }

// Items of a list setting as text, trimmed, empty ones dropped; a text is one item.
std::vector<std::string> list_of(const json& v) {
  std::vector<std::string> out;
  // A text is not split at commas: "invoice, receipt" becomes one keyword that has to occur in
  // exactly that form.
  if (v.is_string()) {
    std::string t = core::trim(v.get<std::string>());
    if (!t.empty()) out.push_back(std::move(t));
    return out;
  }
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    std::string t = core::trim(value_text(item));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> list_at(const json& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::vector<std::string>{} : list_of(*it);
}

std::string text_at(const json& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : core::trim(value_text(*it));
}

// Settings may hold the count as a number or as text, so 12 and "12" both give 12. A text such as
// "many" makes parse_int throw, which is swallowed here and ends at the fallback.
int64_t min_points_of(const json& p, int64_t fallback) {
  auto it = p.find("min_points");
  if (it == p.end()) return fallback;
  if (it->is_number()) return core::whole_number(*it).value_or(fallback);
  if (it->is_string()) {
    try {
      return core::parse_int(core::trim(it->get<std::string>()));
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

bool math_of(const json& p) {
  auto it = p.find("math");
  return it != p.end() && core::truthy(*it);
}

// The settings laid over the base profile; list settings given as a text are one item.
json apply_settings(json base, const json& settings) {
  // Each setting replaces the base value whole: a record with two fields ends up with those two,
  // not with the factory fields plus two. Keys the record does not set keep the base value.
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    const std::string& key = it.key();
    if (key == "detect" || key == "fields" || key == "sections")
      base[key] = list_of(it.value());
    else
      base[key] = it.value();
  }
  return base;
}

// A record's names and aliases: the detection keywords of a profile without its own.
json with_name_detect(json p, const json& record) {
  // A type that has keywords keeps them; the names only fill a gap. They include both languages,
  // so a record named "合約" and "Contract" with the alias "NDA" gets three keywords. As a keyword
  // scores at most once, such a type cannot score above three, and a higher threshold keeps it
  // from being detected at all.
  if (!list_at(p, "detect").empty()) return p;
  std::vector<std::string> words;
  for (const char* key : {"zh", "en"}) {
    std::string t = core::trim(core::get_string(record, key));
    if (!t.empty()) words.push_back(std::move(t));
  }
  for (auto& a : list_at(record, "aliases")) words.push_back(std::move(a));
  p["detect"] = words;
  return p;
}

// The built-in index of a record id (dt:<n>, n below the built-in count), or -1.
int builtin_index_of(const std::string& id) {
  // The length limit allows one to three digits, which keeps std::stoi within range. "dt:7" and
  // "dt:007" both give 7 if that is below the count, while "dt:c1" fails the digit test and is
  // left to the custom pass in profiles_from.
  if (!id.starts_with("dt:") || id.size() < 4 || id.size() > 6) return -1;
  const std::string digits = id.substr(3);
  if (!core::is_ascii_digits(digits)) return -1;
  const int n = std::stoi(digits);
  return n < BUILTIN_COUNT ? n : -1;
}

// The position of a built-in type in the factory profile tables, or -1 (the product type).
int factory_position(int builtin_index) {
  // The lookup uses the Chinese name whichever language is wanted, since the result is a position
  // that holds for both tables. The upper end of the index has already been checked by
  // builtin_index_of.
  if (builtin_index < 0) return -1;
  const std::string zh = BUILTIN_TYPES[static_cast<size_t>(builtin_index)].zh;
  for (size_t i = 0; i < _PROFILES_ZH.size(); ++i)
    if (_PROFILES_ZH[i].name == zh) return static_cast<int>(i);
  return -1;
}

}  // namespace

const std::vector<NamedProfile>& factory_profiles(std::string_view lang) {
  return is_en(lang) ? _PROFILES_EN : _PROFILES_ZH;
}

// Works in two passes over the same records: built-in types first, then custom ones. The result is
// keyed by display name in the requested language, so a later entry with the same name takes the
// place of an earlier one, and a custom type wins over a built-in one.
json profiles_from(const std::vector<json>& records, std::string_view lang) {
  const std::string lg = record_lang(lang);
  const auto& factory = factory_profiles(lg);
  json out = json::object();
  // Starting from the whole factory set means that a built-in type with no record keeps its
  // factory profile, and an empty record list gives the plain factory map, which profiles relies
  // on after a read error.
  for (const auto& np : factory) out[np.name] = np.profile;

  std::set<int> seen;
  for (const auto& rec : records) {
    const int index = builtin_index_of(core::get_string(rec, "id"));
    if (index < 0 || !seen.insert(index).second) continue;
    const int pos = factory_position(index);
    std::optional<json> base;
    if (pos >= 0) {
      const std::string& factory_name = factory[static_cast<size_t>(pos)].name;
      if (auto it = out.find(factory_name); it != out.end()) {
        base = *it;
        // The factory entry is taken out before the retirement check and the new name are looked
        // at. A renamed type would otherwise be listed twice, under its old and its new name, and
        // a retired one would still be detected through its factory profile.
        out.erase(it);
      } else {
        base = factory[static_cast<size_t>(pos)].profile;
      }
    }
    if (is_retired(rec)) continue;
    const json settings = profile_for(rec, lg);
    if (!base) {
      // Without a factory profile a built-in type enters the map only once its record carries
      // settings; it then starts from the general defaults. Custom types that are not retired get
      // an entry either way.
      if (settings.empty()) continue;
      base = _CUSTOM_DEFAULTS.at(lg);
    }
    const std::string name = record_name(rec, lg);
    out.erase(name);
    out[name] = with_name_detect(apply_settings(*base, settings), rec);
  }

  for (const auto& rec : records) {
    // Every id beginning with "dt:c" that is not retired is included, with the defaults alone if
    // it has no settings. Duplicate ids are not filtered: each writes its entry, and the last one
    // with a given name remains.
    if (!core::get_string(rec, "id").starts_with("dt:c") || is_retired(rec)) continue;
    out[record_name(rec, lg)] = with_name_detect(apply_settings(_CUSTOM_DEFAULTS.at(lg), profile_for(rec, lg)), rec);
  }
  return out;
}

// A reported read error does not stop detection or extraction; they go on with the factory
// profiles, without renamed, changed or custom types. read_store runs on every call, so code that
// needs several lookups can hold on to the returned map.
json profiles(std::string_view lang) {
  const StoreRead read = read_store();
  if (read.error) return profiles_from({}, lang);
  return profiles_from(read.records, lang);
}

// Tries the records first and the factory tables second, so a renamed type is translated to its
// current name. A name found in neither comes back unchanged.
std::string translate_name(const std::string& name, std::string_view to_lang, const std::vector<json>& records) {
  const std::string target = record_lang(to_lang);
  for (const auto& rec : records)
    if (core::get_string(rec, "zh") == name || core::get_string(rec, "en") == name) return record_name(rec, target);
  auto position = [&name](const std::vector<NamedProfile>& table) {
    for (size_t i = 0; i < table.size(); ++i)
      if (table[i].name == name) return static_cast<int>(i);
    return -1;
  };
  // The source language is inferred: a name in the English table is English, any other is taken as
  // Chinese. "法規" to "en" is found at position 1 of the Chinese table and gives "Regulation";
  // "Regulation" to "en" is returned as it is, being in the target language already.
  const bool from_en = position(_PROFILES_EN) >= 0;
  if ((from_en ? "en" : "zh") == target) return name;
  const int pos = position(from_en ? _PROFILES_EN : _PROFILES_ZH);
  if (pos < 0) return name;
  return (from_en ? _PROFILES_ZH : _PROFILES_EN)[static_cast<size_t>(pos)].name;
}

std::string translate_name(const std::string& name, std::string_view to_lang) {
  std::vector<json> records;
  try {
    records = load();
  } catch (const std::exception&) {
  }
  return translate_name(name, to_lang, records);
}

// Counts distinct keywords, not occurrences: a word that appears ten times adds one. The caller
// must pass a head that is already lower-cased when lowered is set, since only the keywords are
// converted here.
int detect_score(std::string_view head, const std::vector<std::string>& keywords, bool lowered) {
  std::set<std::string> counted;
  int score = 0;
  for (const auto& k : keywords) {
    const std::string kw = lowered ? core::lower(k) : k;
    // An empty keyword would be found in any text and give a free point. Inserting after the
    // lower-casing makes "KPI" and "kpi" one keyword in English, whereas they stay two in Chinese.
    if (kw.empty() || !counted.insert(kw).second) continue;
    if (head.find(kw) != std::string_view::npos) ++score;
  }
  return score;
}

// Picks the profile with the highest score, provided it reaches the threshold and no other profile
// has the same score. Giving nothing on a tie makes the result independent of the order of the
// map.
std::optional<std::string> detect_in(std::string_view text, const json& profile_map, int threshold,
                                     std::string_view lang) {
  if (!profile_map.is_object() || profile_map.empty()) return std::nullopt;
  const bool lowered = is_en(lang);
  std::string head = core::cp_prefix(text, 3000);
  if (lowered) head = core::lower(head);
  std::optional<std::string> best;
  // Starting below zero lets a score of 0 register as a real score. With a single profile second
  // stays -1, so it can never count as a tie.
  int best_score = -1;
  int second = -1;
  for (auto it = profile_map.begin(); it != profile_map.end(); ++it) {
    const int s = detect_score(head, list_at(it.value(), "detect"), lowered);
    if (s > best_score) {
      // The old best moves down to second. Scores 3, 5, 5 run as best 3, then best 5 with second
      // 3, then second 5, which ends as a tie and gives nothing; 3, 6, 5 ends with best 6 and
      // second 5, so the 6 wins if it reaches the threshold.
      second = best_score;
      best_score = s;
      best = it.key();
    } else if (s > second) {
      second = s;
    }
  }
  if (!best || best_score < threshold || second == best_score) return std::nullopt;
  return best;
}

std::optional<std::string> detect(std::string_view text, int threshold, std::string_view lang) {
  return detect_in(text, profiles(lang), threshold, lang);
}

// The profile's fields and sections go into the sample JSON, its depth, keep and min_points into
// the length rules, and its summary into both. The two language branches carry the same JSON keys,
// so a key added to one shape has to be added to the other and read in extract_with.
std::string _build_system(const std::string& name, const json& p, std::string_view lang) {
  const bool en = is_en(lang);
  std::string summary = text_at(p, "summary");
  if (summary.empty()) summary = en ? "6-10 sentences" : "6~10 句";
  const int64_t min_points = min_points_of(p, 8);
  const std::string depth = text_at(p, "depth");
  const std::string keep = text_at(p, "keep");
  const std::vector<std::string> fields = list_at(p, "fields");
  const std::vector<std::string> sections = list_at(p, "sections");
  const std::string field_list = core::join(fields, en ? ", " : "、");
  const std::string one_name = core::one_line(name);

  std::string s;
  if (en) {
    s += "You are a meticulous knowledge-base curator working on a document of the type \"" + one_name +
         "\". Read the whole document the user provides and extract it into one JSON object.\n\n";
    s += "Output only JSON, with no preamble and no markdown fences, in this shape:\n{\n";
    s += "  \"title\": \"the document's title\",\n";
    s += "  \"summary\": \"summary (" + summary + ")\",\n";
    s += "  \"attributes\": {\"<field>\": \"<value>\"},  // fields: " + field_list + "\n";
    s += "  \"sections\": {\n";
    // The section names double as JSON keys, and extract_with finds the answers by exactly these
    // names, so the prompt and the lookup have to use the same profile.
    for (size_t i = 0; i < sections.size(); ++i)
      s += "    \"" + sections[i] + "\": \"the content of this section, quoted faithfully\"" +
           (i + 1 < sections.size() ? ",\n" : "\n");
    s += "  },\n";
    s += "  \"key_points\": [\"...\"],\n";
    s += "  \"entities\": [{\"name\": \"...\", \"kind\": \"person|organization|product|technology|location|other\", "
         "\"note\": \"...\", \"aliases\": [\"...\"]}],\n";
    s += "  \"concepts\": [{\"name\": \"...\", \"note\": \"...\", \"aliases\": [\"...\"]}],\n";
    s += "  \"relations\": [{\"subject\": \"...\", \"predicate\": \"...\", \"object\": \"...\"}]\n}\n\n";
    s += "Rules:\n";
    s += "- attributes only for fields the document states, values quoted word for word; leave an absent field out "
         "rather than guess.\n";
    s += "- Summarise every section faithfully; an empty string when the document has nothing for it.\n";
    s += "- entities, concepts and relations only when the document mentions them explicitly; otherwise empty "
         "lists.\n";
    s += "- aliases carry abbreviations and other spellings, so that one person or term ends on one page; otherwise "
         "an empty list.\n";
    s += "- Language: write everything in English.\n";
    if (math_of(p))
      s += "\nPreserve mathematics: inline formulas in $...$ as LaTeX; keep subscripts, superscripts, Greek letters "
           "and operators; never split a symbol or replace it by prose; when unsure, keep the source form.\n";
    // Either text is enough to switch the whole block on. With both empty, min_points is not
    // mentioned in the prompt at all, although it was read above.
    if (!depth.empty() || !keep.empty()) {
      s += "\nHow much to write (this matters more than brevity):\n";
      s += "- Summary: " + summary + ".\n";
      if (!depth.empty()) s += "- Sections: " + depth + ".\n";
      s += "- At least " + std::to_string(min_points) +
           " key points; every concrete figure, date, model number, article number or amount deserves its own "
           "entry.\n";
      s += "- Every listed field the document states; 8 to 20 attributes is normal, not 3.\n";
      if (!keep.empty()) s += "- Never drop: " + keep + ".\n";
      s += "- The task is to restructure the document into a readable form, not to shorten it: a reader must be "
           "able to answer questions without the source. A long section is right; a lost figure is not.\n";
    }
  } else {
    s += "你是一位一絲不苟的知識庫整理員,正在處理一份「" + one_name + "」類型的文件。請讀完使用者提供的整份文件,"
         "把它整理成一個 JSON 物件。\n\n";
    s += "只輸出 JSON,不要任何開場白,也不要 markdown 程式碼框,格式如下:\n{\n";
    s += "  \"title\": \"文件標題\",\n";
    s += "  \"summary\": \"摘要(" + summary + ")\",\n";
    s += "  \"attributes\": {\"<欄位>\": \"<值>\"},  // 欄位:" + field_list + "\n";
    s += "  \"sections\": {\n";
    for (size_t i = 0; i < sections.size(); ++i)
      s += "    \"" + sections[i] + "\": \"這一節的內容,忠實引用,用文件本身的語言\"" +
           (i + 1 < sections.size() ? ",\n" : "\n");
    s += "  },\n";
    s += "  \"key_points\": [\"...\"],\n";
    s += "  \"entities\": [{\"name\": \"...\", \"kind\": \"person|organization|product|technology|location|other\", "
         "\"note\": \"...\", \"aliases\": [\"...\"]}],\n";
    s += "  \"concepts\": [{\"name\": \"...\", \"note\": \"...\", \"aliases\": [\"...\"]}],\n";
    s += "  \"relations\": [{\"subject\": \"...\", \"predicate\": \"...\", \"object\": \"...\"}]\n}\n\n";
    s += "規則:\n";
    s += "- attributes 只寫文件有寫出的欄位,值照原文一字不改;文件沒有的欄位就不寫,不要猜。\n";
    s += "- 每一節都要忠實摘要;文件沒有這一節的內容時給空字串。\n";
    s += "- entities、concepts 與 relations 只列文件明確提到的;沒有就給空陣列。\n";
    s += "- aliases 放簡稱、其他寫法以及中英文對照名稱,讓同一個人或詞只落在一頁;沒有就給空陣列。\n";
    s += "- 全文保留文件本身的語言。\n";
    s += std::string("- ") + settings::PROMPT_RULE + "\n";
    if (math_of(p))
      s += "\n保留數學:行內公式用 $...$ 的 LaTeX 寫;上下標、希臘字母與運算符號都要保留;符號不可拆開,也不可改寫成文字;"
           "不確定時保留原文寫法。\n";
    if (!depth.empty() || !keep.empty()) {
      s += "\n要寫多少(這比簡短更重要):\n";
      s += "- 摘要:" + summary + "。\n";
      if (!depth.empty()) s += "- 各章節:" + depth + "。\n";
      s += "- key_points 至少 " + std::to_string(min_points) + " 則;每一個具體的數字、日期、型號、條號或金額都值得單獨一則。\n";
      s += "- 列出的欄位只要文件有寫就要填;8 到 20 個 attributes 是正常的,不是 3 個。\n";
      if (!keep.empty()) s += "- 絕不可漏掉:" + keep + "。\n";
      s += "- 任務是把文件重新整理成好讀的形式,而不是把它縮短:讀者不看原文也要能回答問題。章節長沒有關係,漏掉數字才是錯。\n";
    }
  }
  return s;
}

// Shared by both extractors. An item is copied whole, with its name untrimmed and extra keys kept;
// the name is trimmed only for the test. Anything but an array gives an empty list.
json named_items(const json& list) {
  json out = json::array();
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto it = item.find("name");
    if (it == item.end() || core::trim(value_text(*it)).empty()) continue;
    out.push_back(item);
  }
  return out;
}

// Makes one call and rebuilds the answer from scratch, so keys the model adds at the top level do
// not reach the result. Lists and maps of the wrong kind are replaced by empty ones, but a title
// or summary that is not text throws.
std::optional<json> extract_with(const std::string& name, const json& p, std::string_view text,
                                 const ExtractCall& call, int64_t max_tokens,
                                 const std::optional<std::string>& effort, std::string_view lang) {
  const std::string system = _build_system(name, p, lang);
  const std::optional<json> answer = call(system, std::string(text), max_tokens, effort);
  if (!answer || !answer->is_object()) return std::nullopt;
  const json& a = *answer;

  // Missing and null are the same, and the uses below turn both into an empty text. A number or
  // list under these keys throws runtime_error instead of being converted.
  auto text_field = [&a](const char* key) -> std::optional<std::string> {
    auto it = a.find(key);
    if (it == a.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::runtime_error(std::string("'") + key + "' is not text");
    return it->get<std::string>();
  };
  json r = json::object();
  std::string title = core::trim(text_field("title").value_or(""));
  r["title"] = title.empty() ? name : title;
  r["doc_type"] = name;
  r["summary"] = core::trim(text_field("summary").value_or(""));
  auto attrs = a.find("attributes");
  r["attributes"] = attrs != a.end() && attrs->is_object() ? *attrs : json::object();
  r["entities"] = named_items(a.value("entities", json()));
  r["concepts"] = named_items(a.value("concepts", json()));

  json outline = json::array();
  auto secs = a.find("sections");
  // Walks the profile's sections, not the answer's, which fixes the order and drops sections that
  // were not asked for. Names have to match exactly, and a section with blank text leaves no
  // entry.
  if (secs != a.end() && secs->is_object())
    for (const auto& section : list_at(p, "sections")) {
      auto it = secs->find(section);
      if (it == secs->end()) continue;
      std::string body = core::trim(value_text(*it));
      if (!body.empty()) outline.push_back({{"title", section}, {"summary", body}});
    }
  r["outline"] = outline;

  json points = json::array();
  // Only text items count as key points; numbers and objects in the list are dropped. min_points
  // is not enforced here, it is only asked for in the prompt.
  if (auto kp = a.find("key_points"); kp != a.end() && kp->is_array())
    for (const auto& item : *kp)
      if (item.is_string()) {
        std::string t = core::trim(item.get<std::string>());
        if (!t.empty()) points.push_back(t);
      }
  r["key_points"] = points;

  json relations = json::array();
  if (auto rel = a.find("relations"); rel != a.end() && rel->is_array())
    for (const auto& item : *rel) {
      if (!item.is_object()) continue;
      json one = json::object();
      // A relation is kept only when all three parts have text. Subject "A" with predicate "uses"
      // and a blank object clears whole and is dropped, since a link with one end open connects
      // nothing. Keys other than the three are not copied.
      bool whole = true;
      for (const char* key : {"subject", "predicate", "object"}) {
        std::string t = core::trim(value_text(item.value(key, json())));
        if (t.empty()) whole = false;
        one[key] = t;
      }
      if (whole) relations.push_back(one);
    }
  r["relations"] = relations;
  return r;
}

// A name that is not in the map for lang, such as that of a retired type, gives nothing without a
// model call. The return value is the same as for an answer that is not a JSON object, so callers
// cannot tell the two cases apart from it.
std::optional<json> extract(const std::string& name, std::string_view text, const ExtractCall& call,
                            int64_t max_tokens, const std::optional<std::string>& effort, std::string_view lang) {
  const json all = profiles(lang);
  auto it = all.find(name);
  if (it == all.end()) return std::nullopt;
  return extract_with(name, *it, text, call, max_tokens, effort, lang);
}

}  // namespace kb::doctypes
