// The product datasheet profile: a fixed typed schema and fixed sections for
// datasheets, so that products can be filtered and compared by their values. This unit
// holds the schema (the one table every reader of typed product values derives from),
// the section lists, the product test, the extraction prompts and call, the coercion of
// an answer into typed values and their display form as attributes and outline. The page
// itself is written by the wiki's product-page writer.
//
// Typed values (ProductFields) are an ordered JSON map with one entry per schema key in
// schema order: str -> text or null, list -> list of text, int -> integer or null,
// bool -> true or false.
//
// Thread-safety: constant tables and pure functions; the model call is passed in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "doctypes/profiles.h"

namespace kb::doctypes {

struct ProductKey {
  const char* key;
  const char* zh;   // Chinese label
  const char* en;   // English label; nullptr: the Chinese label serves
  const char* kind; // "str", "list", "int" or "bool"
  const char* zh_ask;  // what the prompt asks, per language
  const char* en_ask;
};
// The typed fields in page order (also the order of the product block, the attributes and
// the comparison table). Constant-initialised, so other tables may be built from it.
inline constexpr std::array<ProductKey, 23> PRODUCT_SCHEMA = {{
    {"product_name", "產品名稱", "Product name", "str", "完整產品名稱(可涵蓋多個 CPU 型號)",
     "full product name (may cover several CPU models)"},
    {"product_series", "系列", "Series", "str", "系列名稱", "series name"},
    {"form_factor", "外型規格", "Form factor", "str", "板型或機型(Mini-ITX、SBC、Box PC、開發套件等)",
     "board or box format (Mini-ITX, SBC, box PC, developer kit and the like)"},
    {"processor", "處理器", "Processor", "str", "處理器型號", "processor model"},
    {"gpu", "顯示晶片", "GPU", "str", "GPU 型號,沒有就 null", "GPU model or null"},
    {"memory_max", "最大記憶體", "Max memory", "str", "最大記憶體容量(含單位)", "maximum memory with unit"},
    {"memory_type", "記憶體類型", "Memory type", "str", "記憶體類型(世代、速度、模組)",
     "memory type (generation, speed, module)"},
    {"storage_interfaces", "儲存介面", nullptr, "list", "儲存介面,一項一個", "storage interfaces, one item each"},
    {"network_interfaces", "網路介面", nullptr, "list", "網路介面,一項一個", "network interfaces, one item each"},
    {"usb_ports", "USB", "USB ports", "str", "USB 埠的數量與種類", "number and kinds of USB ports"},
    {"pcie_slots", "PCIe", "PCIe / expansion", "str", "PCIe 與擴充槽,沒有就 N/A", "PCIe and expansion slots, or N/A"},
    {"operating_temp_min", "工作溫度下限", nullptr, "int", "最低工作溫度,數字或 null",
     "lowest operating temperature, a number or null"},
    {"operating_temp_max", "工作溫度上限", nullptr, "int", "最高工作溫度,數字或 null",
     "highest operating temperature, a number or null"},
    {"power_input", "供電", "Power input", "str", "供電規格", "power input"},
    {"dimensions", "尺寸", "Dimensions", "str", "尺寸", "dimensions"},
    {"ai_performance", "AI 算力", "AI performance", "str", "AI 算力(TOPS),沒有就 null", "AI compute in TOPS, or null"},
    {"target_applications", "應用場景", nullptr, "list", "應用場景", "application scenarios"},
    {"os_support", "作業系統", "OS support", "list", "支援的作業系統", "supported operating systems"},
    {"lan_ports", "LAN 埠數", "LAN ports", "int", "LAN 埠數量,沒有就 null", "number of LAN ports, or null"},
    {"has_poe", "PoE", "PoE", "bool", "是否支援 PoE", "PoE supported"},
    {"has_5g", "5G", "5G", "bool", "是否支援 5G", "5G supported"},
    {"has_wifi", "Wi-Fi", "Wi-Fi", "bool", "是否支援 Wi-Fi", "Wi-Fi supported"},
    {"has_tpm", "TPM", "TPM", "bool", "是否有 TPM", "TPM present"},
}};

extern const std::vector<std::string> PRODUCT_SECTIONS;     // Chinese
extern const std::vector<std::string> PRODUCT_SECTIONS_EN;  // English
// Words of a datasheet's head, compared case-sensitively.
extern const std::vector<std::string> _PRODUCT_HINTS;
extern const std::string PRODUCT_SYSTEM;
extern const std::string PRODUCT_SYSTEM_EN;

// "en" exactly gives English, anything else Chinese.
const std::vector<std::string>& product_sections(std::string_view lang);
const std::string& overview_key(std::string_view lang);
std::string schema_label(std::string_view key, std::string_view lang);

// The product test: the type names the product datasheet type ("產品規格" inside it,
// "產品" exactly, "product spec" inside it lower-cased), or at least threshold hints
// occur in the first 3000 characters of the text.
bool looks_like_product(std::string_view doc_type, std::string_view text, int threshold = 4);

struct ProductExtraction {
  json typed;                        // ProductFields
  json sections = json::object();    // section name -> text, as answered
  json entities = json::array();     // object items with a non-empty name
  json concepts = json::array();
};

// One model call under the retry rule, then the coercion. Nothing without JSON. Throws
// when the call fails.
std::optional<ProductExtraction> extract_product(std::string_view text, const ExtractCall& call,
                                                 int64_t max_tokens = 2048, std::string_view lang = "zh",
                                                 const std::optional<std::string>& effort = std::nullopt);

// Typed values from an answer; values of the wrong kind become null, false or [].
json normalize_product(const json& answer);

// The display text of one typed value ("" for nothing to show).
std::string _human_value(const json& value, std::string_view kind, std::string_view lang);

// Label -> display text in schema order, the two temperature bounds merged last as one
// attribute "<min>~<max>°C" (a missing bound "?").
json build_attributes(const json& typed, std::string_view lang);

// One {title, summary} per section with text: the sections of the language, then those
// of the other language; other keys are ignored.
json build_outline(const json& sections, std::string_view lang);

// The overview text: the section under the overview key, else "產品概述", else
// "Overview", trimmed; "" when none has text.
std::string overview_text(const json& sections, std::string_view lang);

}  // namespace kb::doctypes
