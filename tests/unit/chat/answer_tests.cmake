# Tests of the answering half of the chat (label chat).
kb_add_gtest(chat_answer_tests chat
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/code_blocks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/references_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/conversations_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/products_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat_prompt_test.cpp
  LIBS kb_chat)
