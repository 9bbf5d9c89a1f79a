# The answering half of the chat: products, the chat route, code blocks, saved conversations.
list(APPEND KB_CHAT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/code_blocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversations.cpp)
list(APPEND KB_CHAT_LIBS kb_core kb_settings PkgConfig::PUGIXML)
