# Project-wide compile settings and small helpers for libraries and tests.

add_compile_options(-Wall -Wextra)
if(TARVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # UBSan's vptr check probes memory through a pipe: out of descriptors, it reports every
  # polymorphic access as invalid and ends the process, so descriptor exhaustion cannot be tested.
  add_compile_options(-fno-sanitize=vptr)
  add_link_options(-fsanitize=address,undefined)
endif()

# tarvo_test(<name> SOURCES <files...> LIBS <targets...> [TSAN <gtest filter>])
# A GoogleTest executable whose tests are registered with CTest one by one. The tests that the
# TSAN filter names (as --gtest_filter reads it: "Suite.*:*Name*") share state between threads:
# they carry the label tsan, which scripts/test runs under ThreadSanitizer (ctest -L tsan); it
# builds only the binaries that hold such tests, so a new one joins its list of targets.
function(tarvo_test name)
  cmake_parse_arguments(ARG "" "TSAN" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_TSAN)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${ARG_TSAN}"
                         PROPERTIES TIMEOUT 300 LABELS tsan)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${ARG_TSAN}" PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  endif()
endfunction()
