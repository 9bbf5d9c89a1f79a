# Retrieval half of the chat subsystem: chunk index and keyword search, knowledge-base
# overview and context block.
list(APPEND KB_CHAT_SOURCES retrieval.cpp chunk_index.cpp page_chunks.cpp bm25.cpp segment.cpp parallel.cpp context.cpp)
list(APPEND KB_CHAT_LIBS kb_wiki kb_doctypes kb_settings kb_core kb_llm)
