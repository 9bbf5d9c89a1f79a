kb_add_gtest(chat_retrieval_tests chat
  SOURCES retrieval_test.cpp pruned_scoring_test.cpp parallel_test.cpp context_test.cpp
  LIBS kb_chat)
