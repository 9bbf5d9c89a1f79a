# The recognition engine as a module (ocr/engine_module.h), beside the executables: the
# server opens it on its first scan or OCR test, so it starts without Tesseract, OpenCV
# and the libraries behind them. It exports its entry alone: the units it carries (its
# own copies of settings, conversion and core) bind inside it and never to the program's.
add_library(kb-ocr-engine MODULE ${CMAKE_CURRENT_LIST_DIR}/kb_ocr_engine_module.cpp)
target_link_libraries(kb-ocr-engine PRIVATE kb_ocr)
set_target_properties(kb-ocr-engine PROPERTIES
  PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${KB_BIN_DIR}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_options(kb-ocr-engine PRIVATE "LINKER:--exclude-libs,ALL" "LINKER:-Bsymbolic" "LINKER:--no-undefined")
