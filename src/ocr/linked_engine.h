// The recognition engine of this library behind the module interface (engine_module.h):
// what the engine module exports, and what a program that links the engine hands over
// with use_engine.
//
// Thread-safety: as the functions it calls (ocr_pdf, run, compare): safe from any thread.
#pragma once

#include "ocr/engine_module.h"

namespace kb::ocr {

// The one instance, alive until the process ends.
const EngineModule& linked_engine();

}  // namespace kb::ocr
