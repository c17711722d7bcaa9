# vlk_add_gtest(<name> SOURCES <files...> [LIBS <libs...>] [HOST])
#
# Builds a GoogleTest program and registers it with CTest. By default the program runs as root
# inside tests/sandbox (private mount, PID and network namespaces), one sandbox per program, so
# test programs can use the suite's real paths and run side by side; such a program refuses to run
# anywhere else (tests/support/sandbox_only.cpp). HOST runs it directly on the host instead (pure
# unit tests that touch nothing outside their own temporary files).
function(vlk_add_gtest name)
  cmake_parse_arguments(ARG "HOST" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VLK_WARN_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(ARG_HOST)
    add_test(NAME ${name} COMMAND ${name})
  else()
    target_link_libraries(${name} PRIVATE test_sandbox_only)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/sandbox $<TARGET_FILE:${name}>)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VLK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VLK_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
