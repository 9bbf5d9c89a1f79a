#include "core/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace kb::core {

void say(std::string_view line) {
  static std::mutex out_mutex;  // guards standard output between whole lines
  std::string text(line);
  text.push_back('\n');
  std::lock_guard<std::mutex> lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kb::core
