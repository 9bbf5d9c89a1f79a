#include "llm/backend_manager.h"
namespace kb::llm {
void register_backend_manager(std::string_view, std::shared_ptr<const BackendManager>) {}
std::shared_ptr<const BackendManager> backend_manager(std::string_view) { return nullptr; }
}  // namespace kb::llm
