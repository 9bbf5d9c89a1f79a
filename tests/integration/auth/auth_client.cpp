/*
 * Builds request bodies and checks answers for the sign-in tests, reporting through GoogleTest
 * assertions rather than return values, so the helpers belong inside a running test.
 */
#include "auth_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kb::test {

json body_json(const HttpReply& r) {
  try {
    return json::parse(r.body);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << r.status << " " << r.body;
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller still needs a value
    // to go on with.
    return nullptr;
  }
}

void expect_sign_in_headers(const HttpReply& r, const std::string& type) {
  EXPECT_EQ(r.header("Content-Type"), type + "; charset=utf-8") << r.raw;
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << r.raw;
  EXPECT_EQ(r.header("Cache-Control"), "no-store") << r.raw;
  EXPECT_FALSE(r.has_header("Access-Control-Allow-Origin")) << r.raw;
}

void expect_private_store(const fs::path& config_dir) {
  struct stat st {};
  ASSERT_EQ(::stat((config_dir / "users.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Other files such as org.json may share the folder. Only a name containing "users" or ending in
  // .tmp must be users.json itself, so a left-over users.json.tmp fails.
  for (const auto& entry : fs::directory_iterator(config_dir))
    if (entry.path().filename().string().find("users") != std::string::npos || entry.path().extension() == ".tmp") {
      EXPECT_EQ(entry.path().filename(), "users.json");
    }
}

std::string credentials(const std::string& username, const std::string& password) {
  return json{{"username", username}, {"password", password}}.dump();
}

json builtin_grant_choices() {
  return json::parse(R"([{"id": "dt:0", "zh": "產品規格", "en": "Product spec"},
    {"id": "dt:1", "zh": "研究論文", "en": "Research paper"}, {"id": "dt:2", "zh": "計劃書", "en": "Project plan"},
    {"id": "dt:3", "zh": "財務報表", "en": "Financial report"}, {"id": "dt:4", "zh": "法規", "en": "Regulation"},
    {"id": "dt:other", "zh": "其他", "en": "Other"}, {"id": "dt:none", "zh": "未分類", "en": "Unclassified"}])");
}

}  // namespace kb::test
