# The maintenance command that merges duplicate entity and concept pages of the live wiki.
kb_add_executable(kb-entity-merge SOURCES ${CMAKE_CURRENT_LIST_DIR}/kb_entity_merge_main.cpp LIBS kb_maintenance)
