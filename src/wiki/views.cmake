# The read side of the wiki (views, enrichment readers, figure side files, read routes):
# added to kb_wiki; the routes need the HTTP frame and the views the document-type names.
target_sources(kb_wiki PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/enrichments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/figures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes.cpp)
target_link_libraries(kb_wiki PUBLIC kb_http kb_doctypes)
