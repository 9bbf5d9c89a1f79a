# Tests of the answering half of the chat (label chat).
kb_add_gtest(chat_answer_tests chat
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/code_blocks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/references_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/conversations_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/products_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat_prompt_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/slot_fit_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat_hooks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tools_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/web_policy_test.cpp
  LIBS kb_chat kb_fake_llm_client)
add_dependencies(chat_answer_tests fake-llm)
