// The OCR worker program: recognises a scanned PDF into markdown on standard output, or
// runs the self-test (--selftest). Exit codes: 0 done, 1 OCR failed, 2 bad command line.
#include <string>
#include <vector>

#include "ocr/ocr_worker.h"

// The program allocates through jemalloc, whose memory is backed by transparent huge pages.
// Each page reader loads its Tesseract models in a thread of its own, and a load builds some
// 50 MB of tables in fresh memory: with glibc's allocator every reader's thread arena grows a
// few 4 KiB pages at a time, and each first touch of one is a page fault (200,000 of them for
// a 10-page document, a quarter of its CPU time, and more on a virtual machine). Huge pages
// take a tenth of the faults. The program lives for one document, so the memory a huge page
// keeps beyond what is used goes back when it ends.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:always";
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kb::ocr::worker_main(args);
}
