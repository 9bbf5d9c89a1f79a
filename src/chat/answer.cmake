# The answering half of the chat: products, the chat route, code blocks, saved conversations,
# the assistant tools, the web-search policy.
list(APPEND KB_CHAT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/code_blocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overview_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/products.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chat_prompt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slot_fit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warm_up.cpp)
list(APPEND KB_CHAT_LIBS kb_core kb_settings kb_doctypes kb_wiki kb_llm kb_http PkgConfig::PUGIXML)
