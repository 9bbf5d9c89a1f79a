/*
 * Keeps one shared manager per kind in a map behind a mutex. A lookup hands out its own
 * shared_ptr, so a manager replaced or removed meanwhile stays alive for the caller still using
 * it.
 */
#include "llm/backend_manager.h"

#include <map>
#include <mutex>

namespace kb::llm {

namespace {

std::mutex registry_mutex;
// Guarded by registry_mutex.
std::map<std::string, std::shared_ptr<const BackendManager>, std::less<>> registry;

}  // namespace

void register_backend_manager(std::string_view kind, std::shared_ptr<const BackendManager> manager) {
  std::lock_guard lock(registry_mutex);
  if (manager) {
    registry[std::string(kind)] = std::move(manager);
  } else {
    registry.erase(std::string(kind));
  }
}

std::shared_ptr<const BackendManager> backend_manager(std::string_view kind) {
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(kind);
  return it == registry.end() ? nullptr : it->second;
}

}  // namespace kb::llm
