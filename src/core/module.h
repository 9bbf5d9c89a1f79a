// Parts of a program built as shared libraries of their own and opened on first use, so
// the program starts without the libraries behind them (the recognition engine, the PDF
// layout of reports).
//
// A module exports one C function, `const void* <entry>(int version)`, that gives its
// interface for the version the caller was built with, or null when it was built for
// another. A module is opened once and never closed.
//
// Thread-safety: open_module may be called from any thread; the loader serialises openings.
#pragma once

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace kb::core {

// Why a module could not be used; what() is the reason without the module's path.
class ModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The module's file name in the folder of the running executable.
std::filesystem::path module_path(const char* file);

// Opens the module (with its own symbols kept to itself) and returns its entry's answer.
// Throws ModuleError when it cannot be opened, lacks the entry or refuses the version.
const void* open_module(const std::filesystem::path& path, const char* entry, int version);

// One module's interface in a process: the implementation a program that links it hands
// over, else the module beside the executable, opened on the first get(). A failed
// opening throws Missing(path, reason) and is tried again by the next get().
template <class Interface, class Missing>
class ModuleSlot {
 public:
  ModuleSlot(const char* file, const char* entry, int version) : file_(file), entry_(entry), version_(version) {}

  const Interface& get() {
    std::lock_guard lock(mutex_);
    if (handed_over_) return *handed_over_;
    if (!opened_) {
      const std::filesystem::path path = module_path(file_);
      try {
        opened_ = static_cast<const Interface*>(open_module(path, entry_, version_));
      } catch (const ModuleError& e) {
        throw Missing(path, e.what());
      }
    }
    return *opened_;
  }
  // `linked` (alive while in use) instead of the module; null goes back to the module.
  void hand_over(const Interface* linked) {
    std::lock_guard lock(mutex_);
    handed_over_ = linked;
  }

 private:
  const char* file_;
  const char* entry_;
  int version_;
  std::mutex mutex_;
  const Interface* handed_over_ = nullptr;  // guarded by mutex_
  const Interface* opened_ = nullptr;       // guarded by mutex_
};

}  // namespace kb::core
