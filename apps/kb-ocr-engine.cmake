# The recognition engine as a module (ocr/engine_module.h): the server opens it on its
# first scan or OCR test, so it starts without Tesseract, OpenCV and the libraries behind them.
kb_add_module(kb-ocr-engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/kb_ocr_engine_module.cpp LIBS kb_ocr)
