# Project-wide compile settings and small helpers for libraries and tests.

add_compile_options(-Wall -Wextra)
if(TARVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # UBSan's vptr check probes memory through a pipe: out of descriptors, it reports every
  # polymorphic access as invalid and ends the process, so descriptor exhaustion cannot be tested.
  add_compile_options(-fno-sanitize=vptr)
  add_link_options(-fsanitize=address,undefined)
endif()

# tarvo_test(<name> SOURCES <files...> LIBS <targets...>)
# A GoogleTest executable whose tests are registered with CTest one by one.
function(tarvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
endfunction()
