# The knowledge-base server: the HTTP service with every subsystem's routes and hooks.
kb_add_executable(kb-server SOURCES ${CMAKE_CURRENT_LIST_DIR}/kb_server_main.cpp LIBS kb_http kb_chat kb_ingest kb_ocr_routes kb_convert_routes)
