# The conversion command: converts every file of a source folder into staging markdown.
kb_add_executable(kb-convert SOURCES ${CMAKE_CURRENT_LIST_DIR}/kb_convert_main.cpp LIBS kb_convert)
# Scanned PDFs are recognised by the worker program beside it.
add_dependencies(kb-convert kb-ocr-worker)
