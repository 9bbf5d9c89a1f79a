# kb-server's registrations as a library of their own, shared by kb-server and the test
# stand-in fake-tool-server.
kb_add_library(kb_server_units SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_units.cpp
  LIBS kb_http kb_auth kb_backends kb_chat kb_ingest kb_ocr_routes kb_report kb_convert kb_convert_routes
       kb_doctypes_routes kb_maintenance)
target_include_directories(kb_server_units PUBLIC ${CMAKE_CURRENT_LIST_DIR})
