#include "core/module.h"

#include <dlfcn.h>

#include <string>

#include "core/paths.h"

namespace kb::core {

namespace {

using Entry = const void* (*)(int version);

// The loader's reason without the module's path in front of it.
std::string reason_of(const char* error, const std::filesystem::path& path) {
  std::string reason = error ? error : "unknown error";
  const std::string prefix = path.string() + ": ";
  if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
  return reason;
}

}  // namespace

std::filesystem::path module_path(const char* file) { return executable_dir() / file; }

const void* open_module(const std::filesystem::path& path, const char* entry, int version) {
  // RTLD_LOCAL: the copies of our units a module carries stay its own.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw ModuleError(reason_of(::dlerror(), path));
  const auto fn = reinterpret_cast<Entry>(::dlsym(handle, entry));
  if (!fn) throw ModuleError(reason_of(::dlerror(), path));
  const void* answer = fn(version);
  if (!answer) throw ModuleError("built for another version of this program");
  return answer;
}

}  // namespace kb::core
