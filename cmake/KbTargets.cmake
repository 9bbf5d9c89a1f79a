# kb_add_library(NAME SOURCES... [LIBS ...]): one library per subsystem, headers found as
# "<subsystem>/<unit>.h" from src/.
function(kb_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# kb_add_executable(NAME SOURCES... [LIBS ...]): lands in build/bin.
function(kb_add_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# kb_add_gtest(NAME LABEL SOURCES... [LIBS ...]): a GoogleTest program whose cases are
# registered one by one with CTest, labelled with their subsystem folder, so ctest -j runs
# them in parallel and ctest -L <subsystem> selects them. Test programs live in build/tests.
include(GoogleTest)
function(kb_add_gtest name label)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kb_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KB_BIN_DIR="${KB_BIN_DIR}" KB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60)
endfunction()

# kb_add_module(NAME SOURCES... [LIBS ...]): a part of a program built as a shared library
# of its own (core/module.h), NAME.so in build/bin beside the executables that open it.
# It exports only what its sources mark visible (the entry); the units it carries from our
# static libraries bind inside it and never to the program's copies.
function(kb_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${KB_BIN_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE "LINKER:--exclude-libs,ALL" "LINKER:-Bsymbolic" "LINKER:--no-undefined")
endfunction()
