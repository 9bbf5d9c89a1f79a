kb_add_executable(kb-ocr-worker SOURCES kb-ocr-worker_main.cpp LIBS kb_ocr PkgConfig::JEMALLOC)
