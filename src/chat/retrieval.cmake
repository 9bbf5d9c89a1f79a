# Retrieval half of the chat subsystem: the search index (index/: chunk index and keyword
# search) and the knowledge-base overview and context block.
list(APPEND KB_CHAT_SOURCES
  index/retrieval.cpp index/chunk_index.cpp index/index_entry.cpp index/page_chunks.cpp index/bm25.cpp index/top_k.cpp index/held_pages.cpp index/segment.cpp index/parallel.cpp
  context.cpp)
list(APPEND KB_CHAT_LIBS kb_wiki kb_doctypes kb_settings kb_core kb_llm)
