// Read decisions for unit tests of the readers: a restricted viewer (one with a `grants`
// list that is not an administrator) reads exactly the file keys the predicate accepts,
// and every question asked about an item is counted. Grant fingerprints follow the viewer's
// grants as the access unit forms them, so readers with the same grants share cached
// results. The predicate decides for every wiki folder alike.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "http/gate.h"
#include "wiki/views.h"

namespace kb::test {

class TestAccess : public http::ReadAccess {
 public:
  std::function<bool(const std::string& file_key)> readable = [](const std::string&) { return false; };
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);

  bool can_read(const std::optional<json>& viewer, const std::string& file_key) override {
    if (!is_restricted(viewer)) return true;
    ++*asked;
    return readable(file_key);
  }
  bool can_read_source(const std::optional<json>& viewer, const std::filesystem::path&,
                       const std::string& source_name) override {
    return can_read(viewer, "sources/" + source_name);
  }
  std::string grant_key(const std::optional<json>& viewer) override {
    if (!viewer || !viewer->is_object() || viewer->value("role", "") == "admin") return "*";
    const auto it = viewer->find("grants");
    if (it == viewer->end() || !it->is_array()) return "*";
    std::set<std::string> ids;
    for (const auto& g : *it)
      if (g.is_string() && !g.get<std::string>().empty()) ids.insert(g.get<std::string>());
    if (ids.empty()) return "-";
    return core::join(std::vector<std::string>(ids.begin(), ids.end()), ",");
  }
  bool is_restricted(const std::optional<json>& viewer) override { return grant_key(viewer) != "*"; }
  std::shared_ptr<const http::ReadDecision> decide(const std::optional<json>& viewer,
                                                   const std::filesystem::path&) override {
    return std::make_shared<Decision>(*this, viewer);
  }

 private:
  class Decision : public http::ReadDecision {
   public:
    Decision(TestAccess& access, std::optional<json> viewer) : access_(access), viewer_(std::move(viewer)) {}
    bool can_read(std::string_view key) const override {
      return access_.can_read(viewer_, core::replace_all(std::string(key), "\\", "/"));
    }
    bool reads_all() const override { return !access_.is_restricted(viewer_); }

   private:
    TestAccess& access_;
    std::optional<json> viewer_;
  };
};

// A restricted reader (grants as given) over a TestAccess that reads the listed keys.
struct CountingReader {
  std::shared_ptr<TestAccess> access = std::make_shared<TestAccess>();
  std::shared_ptr<std::atomic<int>> asked = access->asked;
  wiki::Reader reader;
  CountingReader(std::vector<std::string> grants, std::set<std::string> keys) {
    reader.viewer = json{{"username", "u"}, {"role", "user"}, {"grants", grants}};
    reader.access = access;
    access->readable = [keys](const std::string& key) { return keys.count(key) > 0; };
  }
};

}  // namespace kb::test
