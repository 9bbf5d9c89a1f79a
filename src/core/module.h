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

}  // namespace kb::core
