# The knowledge-base server: the HTTP service with every subsystem's routes and hooks.
kb_add_executable(kb-server SOURCES ${CMAKE_CURRENT_LIST_DIR}/kb_server_main.cpp LIBS kb_http kb_chat kb_ingest kb_ocr_routes)
target_link_libraries(kb-server PRIVATE kb_server_units)
# Scans are recognised, and reports laid out as PDF, by the modules beside it, opened on first use.
add_dependencies(kb-server kb-ocr-engine kb-report-pdf)
