// The OCR worker program: recognises a scanned PDF into markdown on standard output, or
// runs the self-test (--selftest). Exit codes: 0 done, 1 OCR failed, 2 bad command line.
#include <string>
#include <vector>

#include "ocr/ocr_worker.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kb::ocr::worker_main(args);
}
