/*
 * Holds ready-made document types in Chinese and English and turns them into JSON. Control runs in
 * two stages: listing gives a short entry per template for choosing, in one display language, and
 * payload then takes the chosen id and gives the full definition in both languages. Both read the
 * constant table TEMPLATES and neither touches the store or keeps state, so choosing a template
 * changes nothing until its payload is sent through a change to the store. The keys payload
 * produces are those update reads from its fields: zh, en, aliases, profile and guidance.
 */
#include "doctypes/templates.h"

#include <set>

#include "doctypes/store.h"

namespace kb::doctypes {

// Entries are filled by position: id, icon, the Chinese block, the English block. Within a block
// the order is name, aliases, detect, fields, sections, summary, depth, keep, min_points,
// guidance. Neighbouring string literals are joined into one, so a comma ends a field; one lost or
// added inside a long text shifts or merges what follows. The depth and guidance texts quote
// section and type names literally, so renaming a section means changing those texts as well. Ids
// must stay unique, because payload stops at the first match.
const std::vector<TypeTemplate> TEMPLATES = {
    {"contract",
     "\U0001F4DD",
     {"客戶合約",
      {"合約", "契約", "協議書", "合約書"},
      {"甲方", "乙方", "本合約", "違約", "簽約", "生效日", "保密", "終止", "價金", "履約"},
      {"合約名稱", "甲方", "乙方", "簽約日期", "生效日期", "合約期間", "總金額", "付款條件", "違約條款", "終止條件"},
      {"合約標的與範圍", "雙方權利義務", "價金與付款", "保密與智財", "違約與終止", "其他約定"},
      "6~10 句:誰和誰簽約、約定了什麼、期間多長、金額多少,以及最重要的義務或風險",
      "「雙方權利義務」逐一列出各方的義務與期限,至少 250 字;「價金與付款」寫明金額、幣別、分期與條件;"
      "「違約與終止」寫出實際的觸發條件與後果;其他章節至少 100 字",
      "所有金額(連同幣別)、日期、期間、條號,以及雙方的完整法定名稱與統一編號,一字不改",
      10,
      "這份文件是「客戶合約」。attributes 至少要有以下項目(只填文件寫明的):雙方完整名稱;簽約日期與生效日期分開列;"
      "合約期間與續約條件;總金額與付款方式。\n"
      "規則:意向書或草約不可當成有拘束力的合約,文件標示為草稿或初步版本時,摘要第一句就要說明;"
      "金額一律附上幣別;合約沒寫的違約金不要自行計算。"},
     {"Customer contract",
      {"contract", "agreement", "MSA", "SOW"},
      {"party a", "party b", "hereby agree", "this agreement", "breach", "effective date", "confidential",
       "termination", "consideration", "governing law"},
      {"Contract name", "Party A", "Party B", "Signing date", "Effective date", "Term", "Total value",
       "Payment terms", "Breach clauses", "Termination conditions"},
      {"Subject and scope", "Rights and obligations", "Consideration and payment", "Confidentiality and IP",
       "Breach and termination", "Other provisions"},
      "6 to 10 sentences: who signed with whom, what is agreed, how long it runs, what it is worth, and the "
      "obligations or risks that matter most",
      "Rights and obligations lists each party's duties and deadlines, at least 250 words; Consideration and payment "
      "states amount, currency, instalments and terms; Breach and termination states the actual triggers and "
      "consequences; other sections at least 100 words",
      "Every amount with its currency, every date, term and clause number, and the parties' full legal names and "
      "registration numbers, word for word",
      10,
      "This document is a customer contract. attributes must hold at least these items (only those the document "
      "states): both parties' full names; signing date and effective date listed separately; term and renewal "
      "conditions; total value and payment method.\n"
      "Rules: a letter of intent or a preliminary version is never treated as a binding agreement, and a document "
      "marked as a draft or preliminary says so in the summary's first sentence; amounts always carry their "
      "currency; never calculate a penalty the contract does not state."}},
    {"meeting",
     "\U0001F5D2\uFE0F",
     {"會議記錄",
      {"會議紀錄", "會議", "紀要", "議事錄", "決議"},
      {"會議", "與會", "主席", "記錄", "決議", "議程", "討論事項", "追蹤事項", "散會", "列席"},
      {"會議名稱", "日期", "時間", "地點", "主席", "出席人員", "記錄人", "決議事項", "待辦事項", "下次會議"},
      {"會議資訊", "討論事項", "決議", "待辦與負責人", "下次會議"},
      "5~8 句:先寫決定了什麼,再寫討論如何走到這個結論;沒有結論的事項寫成「未決」,不可寫成已同意",
      "決議逐條列出,每條附負責人與期限;待辦事項對齊人、事、期限;討論事項保留不同意見,至少 150 字",
      "所有人名、單位、日期、期限、金額與文號;沒有共識的事項維持標示為未決",
      8,
      "這份文件是「會議記錄」。attributes 至少要有以下項目(只填文件寫明的):會議名稱、日期與地點;主席與出席人員;"
      "逐條的決議事項;附負責人與期限的待辦事項。\n"
      "規則:討論過不等於決定,只有記錄為決議、結論或裁示的才算;記錄沒寫負責人時留空,不要從發言者推斷;"
      "反對意見與保留意見不可省略。"},
     {"Meeting minutes",
      {"minutes", "meeting notes", "MoM"},
      {"attendees", "chaired by", "agenda", "action item", "resolved", "minutes", "apologies", "next meeting",
       "discussion", "decision"},
      {"Meeting name", "Date", "Time", "Location", "Chair", "Attendees", "Minuted by", "Decisions", "Action items",
       "Next meeting"},
      {"Meeting details", "Discussion", "Decisions", "Actions and owners", "Next meeting"},
      "5 to 8 sentences: what was decided first, then how the discussion got there; items without a conclusion are "
      "called open, never written as agreed",
      "Decisions one by one, each with owner and due date; actions line up person, task and deadline; the discussion "
      "keeps dissenting views, at least 150 words",
      "Every name, unit, date, deadline, amount and reference number; anything without agreement stays marked open",
      8,
      "This document is a set of meeting minutes. attributes must hold at least these items (only those the "
      "document states): meeting name, date and place; chair and attendees; the decisions one by one; action items "
      "with owner and due date.\n"
      "Rules: discussed never becomes decided - only what is recorded as a decision, conclusion or ruling counts; an "
      "owner the minutes do not name stays empty rather than inferred from who spoke; objections and reservations "
      "are never dropped."}},
    {"sop",
     "\U0001F9ED",
     {"標準作業程序",
      {"SOP", "作業程序", "作業辦法", "工作指導書", "程序書"},
      {"目的", "適用範圍", "作業流程", "步驟", "權責", "注意事項", "版本", "生效日", "表單", "程序"},
      {"文件編號", "版本", "生效日期", "適用範圍", "權責單位", "相關表單", "修訂記錄"},
      {"目的與適用範圍", "權責", "作業步驟", "注意事項與異常處理", "相關文件與表單"},
      "5~8 句:這份程序規範什麼、誰必須遵守、大約有幾個步驟,以及沒有遵守時會怎樣",
      "作業步驟依原編號逐步寫出(誰做什麼、產出什麼、交給誰),至少 300 字;注意事項寫明要向誰反映、依據什麼",
      "文件編號、版本、生效日期、每個步驟編號與表單編號,一字不改;步驟順序不可變動",
      10,
      "這份文件是「標準作業程序」。attributes 至少要有以下項目(只填文件寫明的):文件編號與版本(區分版本的唯一依據);"
      "生效日期;適用範圍與權責單位。\n"
      "規則:步驟的順序與編號完全照原文,不可合併或重排;「應」不可改成「必須」,反之亦然;修訂記錄要記下來。"},
     {"Operating procedure",
      {"SOP", "standard operating procedure", "work instruction", "procedure", "WI"},
      {"purpose", "scope", "responsibilities", "procedure", "step", "revision history", "effective date",
       "document no", "related forms", "shall"},
      {"Document number", "Revision", "Effective date", "Scope", "Responsible unit", "Related forms",
       "Revision history"},
      {"Purpose and scope", "Responsibilities", "Procedure steps", "Cautions and exception handling",
       "Related documents"},
      "5 to 8 sentences: what the procedure governs, who must follow it, roughly how many steps it has and what "
      "happens when it is not followed",
      "The steps written out one by one with their numbering (who does what, what it produces, who receives it "
      "next), at least 300 words; the cautions section says whom to escalate to and on what basis",
      "Document number, revision, effective date, every step number and form number, word for word; the order of "
      "the steps never changes",
      10,
      "This document is an operating procedure. attributes must hold at least these items (only those the document "
      "states): document number and revision (the only way to tell versions apart); effective date; scope and "
      "responsible unit.\n"
      "Rules: step order and numbering exactly as written, never merged or reordered; \"should\" is never turned "
      "into \"must\" or back; the revision history is recorded."}},
    {"quality",
     "\U0001F527",
     {"品質異常報告",
      {"8D", "異常報告", "客訴", "CAR", "矯正措施", "不良分析"},
      {"不良", "異常", "客訴", "根本原因", "矯正", "預防", "8D", "退貨", "批號", "發生率", "改善", "驗證"},
      {"案件編號", "發生日期", "客戶", "機種/料號", "批號", "不良現象", "不良率", "根本原因", "矯正措施", "預防措施",
       "結案日期"},
      {"問題描述", "圍堵措施", "根本原因分析", "矯正與預防措施", "效果驗證"},
      "6~10 句:先寫發生了什麼、規模多大(數量、批號、客戶),再寫原因與對策,最後寫驗證結果",
      "根本原因分析要寫出方法與推論,不只結論,至少 250 字;矯正措施與預防措施分開寫,各附負責人與完成日期;"
      "效果驗證附數據(改善前後不良率、驗證批數)",
      "所有批號、料號、機種、數量、不良率、日期與客戶名稱,一字不改;改善前後的數據成對保留",
      10,
      "這份文件是「品質異常報告」。attributes 至少要有以下項目(只填文件寫明的):案件編號、日期、客戶;"
      "機種或料號與批號(唯一的追溯依據);不良現象與不良率;根本原因、矯正措施與預防措施分開列。\n"
      "規則:圍堵措施不可記成矯正措施;仍在調查中的根本原因照實記為調查中,不可用看似合理的原因代替;"
      "數據一律附單位與期間。"},
     {"Quality incident report",
      {"8D", "CAR", "complaint", "NCR", "corrective action"},
      {"defect", "nonconformance", "root cause", "corrective", "preventive", "8D", "containment", "lot", "rma",
       "failure rate", "verification", "customer complaint"},
      {"Case number", "Occurred on", "Customer", "Model / part number", "Lot number", "Symptom", "Defect rate",
       "Root cause", "Corrective action", "Preventive action", "Closed on"},
      {"Problem description", "Containment", "Root cause analysis", "Corrective and preventive action",
       "Effectiveness verification"},
      "6 to 10 sentences: what happened and how big it was (quantity, lots, customer) first, then cause and actions, "
      "then the verification result",
      "The root-cause analysis shows method and reasoning, not only the conclusion, at least 250 words; corrective "
      "and preventive actions written apart, each with owner and completion date; verification with figures (defect "
      "rate before and after, lots verified)",
      "Every lot number, part number, model, quantity, defect rate, date and customer name, word for word; "
      "before-and-after figures kept as a pair",
      10,
      "This document is a quality incident report. attributes must hold at least these items (only those the "
      "document states): case number, date, customer; model or part number and lot number (the only traceability "
      "keys); symptom and defect rate; root cause, corrective action and preventive action kept apart.\n"
      "Rules: containment is never recorded as corrective action; a root cause still under investigation is "
      "recorded as such, never replaced by a plausible one; figures always carry their unit and period."}},
    {"training",
     "\U0001F393",
     {"教育訓練教材",
      {"訓練教材", "課程", "教材", "簡報", "培訓"},
      {"課程", "講師", "學習目標", "課綱", "時數", "對象", "測驗", "練習", "教材", "章節"},
      {"課程名稱", "講師", "對象", "時數", "版本", "學習目標", "先備知識", "評量方式"},
      {"課程目標與對象", "課程大綱", "重點內容", "常見問題", "延伸資源"},
      "5~8 句:這份教材教什麼、給誰上、學完之後能做到什麼",
      "重點內容寫出每個主題的核心概念與操作步驟,範例、指令與參數照原文,至少 300 字;常見問題保留問答成對",
      "所有指令、參數、路徑、版本號、範例值與畫面上的按鈕文字,一字不改,大小寫也不改",
      12,
      "這份文件是「教育訓練教材」。attributes 至少要有以下項目(只填文件寫明的):課程名稱、講師、對象、時數;"
      "學習目標;先備知識。\n"
      "規則:指令與參數逐字照抄,大小寫與標點都不改;範例資料不可寫成真實設定,保留範例標示;"
      "簡報要連同講者備忘稿一起讀。"},
     {"Training material",
      {"training", "course", "courseware", "workshop"},
      {"objectives", "instructor", "prerequisite", "agenda", "hands-on", "exercise", "module", "lesson", "quiz",
       "audience", "duration"},
      {"Course name", "Instructor", "Audience", "Duration", "Version", "Learning objectives", "Prerequisites",
       "Assessment"},
      {"Objectives and audience", "Outline", "Key content", "FAQ", "Further reading"},
      "5 to 8 sentences: what the material teaches, for whom, and what a learner can do afterwards",
      "Key content carries each topic's core concept and operating steps, with examples, commands and parameters "
      "exactly as written, at least 300 words; the FAQ keeps its question-and-answer pairs",
      "Every command, parameter, path, version number, example value and on-screen button label, word for word "
      "including letter case",
      12,
      "This document is training material. attributes must hold at least these items (only those the document "
      "states): course name, instructor, audience, duration; learning objectives; prerequisites.\n"
      "Rules: commands and parameters are copied character for character, case and punctuation included; sample "
      "data is never presented as real settings and example markings are kept; slide decks are read together with "
      "their speaker notes."}},
    {"research_note",
     "\U0001F4C8",
     {"投資研究報告",
      {"研究報告", "個股報告", "投資評等", "券商報告", "產業報告"},
      {"目標價", "評等", "買進", "中立", "賣出", "本益比", "EPS", "營收預估", "產業", "分析師", "風險"},
      {"標的", "股票代號", "評等", "目標價", "現價", "報告日期", "分析師", "預估 EPS", "本益比", "主要風險"},
      {"投資結論", "營運現況", "產業與競爭", "財務預估", "風險與觀察指標"},
      "6~10 句:先寫評等與目標價,再寫理由,最後寫主要風險,每個數字都附期間",
      "財務預估把預估年度、營收、毛利率與 EPS 放在一起,報告分季時依季列出,至少 250 字;"
      "風險與觀察指標寫出具體的觸發條件,而不是泛泛的市場波動",
      "評等、目標價、現價、每個預估數字(連同年度或季度)、分析師姓名與報告日期,一字不改;預估與實際清楚分開",
      12,
      "這份文件是「投資研究報告」。attributes 至少要有以下項目(只填文件寫明的):公司名稱與股票代號;"
      "評等與目標價(連同報告日期);預估 EPS 與其年度。\n"
      "規則:預估數字一律標明是預估,並附年度或季度;報告沒寫的比率或上漲空間不要自行計算;"
      "免責聲明不必照抄,但利益衝突的揭露要記下來。"},
     {"Investment research note",
      {"research note", "equity research", "analyst report", "initiation"},
      {"target price", "rating", "outperform", "neutral", "underperform", "P/E", "EPS", "revenue forecast", "analyst",
       "valuation", "downside risk"},
      {"Company", "Ticker", "Rating", "Target price", "Current price", "Report date", "Analyst", "EPS forecast",
       "P/E", "Key risks"},
      {"Investment conclusion", "Current operations", "Industry and competition", "Financial forecast",
       "Risks and indicators to watch"},
      "6 to 10 sentences: rating and target price first, then the reasoning, then the main risk, every figure with "
      "its period",
      "The forecast section carries forecast year, revenue, gross margin and EPS together, by quarter where the "
      "report splits them, at least 250 words; the risks section states concrete triggers rather than general "
      "market volatility",
      "Rating, target price, current price, every forecast figure with its year or quarter, the analyst's name and "
      "the report date, word for word; forecasts and actuals kept clearly apart",
      12,
      "This document is an investment research note. attributes must hold at least these items (only those the "
      "document states): company name and ticker; rating and target price with the report date; EPS forecast with "
      "its year.\n"
      "Rules: forecast figures are always marked as forecasts with their year or quarter; no ratio or upside the "
      "report does not state; the disclaimer need not be copied, but a conflict-of-interest disclosure is "
      "recorded."}},
};

namespace {

// a followed by b, a repeat kept only at its first place.
json merged(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Duplicates matter because some words are the same in both languages. For the quality template
  // the aliases are 6 Chinese and 5 English, with 8D and CAR in both, so the result has 9 entries:
  // the six Chinese ones in their order, then complaint, NCR and corrective action.
  json out = json::array();
  // The set only answers whether an item was already added; the order comes from out, since a
  // std::set would sort the words. Comparison is exact, so spellings that differ in letter case
  // are both kept.
  std::set<std::string> seen;
  // Going through pointers avoids copying the two lists, and putting a first is what keeps its
  // words ahead of those of b.
  for (const auto* list : {&a, &b})
    for (const auto& item : *list)
      if (seen.insert(item).second) out.push_back(item);
  return out;
}

// Turns one language's block into the settings object that sits under profile.zh or profile.en in
// a record. The key names must match those _clean_profile looks up, because a setting under
// another name would be dropped there without an error. Name, aliases and guidance are left out on
// purpose: a record holds them beside the profile, not in it, and payload places them there.
json block_profile(const TemplateBlock& b) {
  json p = json::object();
  p["detect"] = b.detect;
  p["fields"] = b.fields;
  p["sections"] = b.sections;
  p["summary"] = b.summary;
  p["depth"] = b.depth;
  p["keep"] = b.keep;
  // Stored as a number for each language, so the two blocks of a template could differ; in the
  // present table they agree, for example 8 and 8 for meeting. A new entry should stay positive,
  // since _clean_profile ignores zero and below.
  p["min_points"] = b.min_points;
  return p;
}

}  // namespace

// Entries come out in table order, so the order of TEMPLATES is the order a caller receives. The
// result is built anew on each call and can be changed freely by the caller.
json listing(std::string_view lang) {
  // record_lang reduces the requested language to the one records are kept under. Anything it does
  // not map to "en" gets the Chinese block, so there is no error path for an unknown language.
  const bool en = record_lang(lang) == "en";
  json out = json::array();
  for (const auto& t : TEMPLATES) {
    // A reference suffices because TEMPLATES lives for the whole program and is constant.
    // Everything below that depends on the display language goes through b, while id, icon and the
    // two names are taken from t and are the same for either language.
    const TemplateBlock& b = en ? t.en : t.zh;
    json entry = json::object();
    entry["id"] = t.id;
    entry["icon"] = t.icon;
    entry["name"] = b.name;
    // Both names, so the add-type form can fill its two name fields when one is picked.
    entry["zh"] = t.zh.name;
    entry["en"] = t.en.name;
    // These three are counts, not lists: payload uses the same key names for the arrays
    // themselves, so the two results must not be mixed up. The counts are those of the displayed
    // language and may differ between languages. The training template reports detect 10 in
    // Chinese and 11 in English, with 8 fields and 5 sections in both.
    entry["fields"] = b.fields.size();
    entry["sections"] = b.sections.size();
    entry["detect"] = b.detect.size();
    out.push_back(std::move(entry));
  }
  return out;
}

// Gives both languages at once and so takes no lang: a stored type keeps a Chinese and an English
// half, and filling only one would leave the other without settings. The texts are copied from the
// table as they are; trimming and length limits are applied later, when the store cleans a
// request.
std::optional<json> payload(std::string_view template_id) {
  for (const auto& t : TEMPLATES) {
    // The match is exact and sensitive to letter case: "sop" is found, "SOP" is not, although SOP
    // is one of that template's aliases. Aliases and names play no part in this lookup.
    if (t.id != template_id) continue;
    json p = json::object();
    p["zh"] = t.zh.name;
    p["en"] = t.en.name;
    // A record has one alias list for both languages, so the two are joined here. The Chinese
    // aliases come first, and a shared one such as SOP appears once.
    p["aliases"] = merged(t.zh.aliases, t.en.aliases);
    // Each inner pair starts with a string, which makes the JSON library build an object with the
    // keys zh and en rather than an array of arrays.
    p["profile"] = json{{"zh", block_profile(t.zh)}, {"en", block_profile(t.en)}};
    json g = json::object();
    // The guidance has the object form that _clean_guidance accepts, with one text per language
    // and the triggers beside them.
    g["zh"] = t.zh.guidance;
    g["en"] = t.en.guidance;
    // Triggers are shared by both languages, so the detection words of both are needed: with the
    // Chinese words alone, an English document would rarely reach the two hits that bring in the
    // guidance. For the quality template 12 and 12 words give 23, because 8D is in both lists; for
    // research_note 11 and 11 give 21, because EPS is shared.
    g["triggers"] = merged(t.zh.detect, t.en.detect);
    p["guidance"] = g;
    return p;
  }
  // Reached for an unknown id, including an empty one, since no template has an empty id. The
  // caller must test the result before using it; no default template is substituted.
  return std::nullopt;
}

}  // namespace kb::doctypes
