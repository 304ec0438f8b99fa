# mirvak_library(NAME dir SOURCES ... DEPS ...): the library target mirvak_<dir>.
function(mirvak_library dir)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(mirvak_${dir} STATIC ${A_SOURCES})
  target_include_directories(mirvak_${dir} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(mirvak_${dir} PUBLIC ${A_DEPS} PRIVATE mirvak_warnings)
endfunction()

# mirvak_test(name SOURCES ... DEPS ...): one GoogleTest executable, its cases registered
# with CTest. Tests run with the source tree's fixtures at MIRVAK_SOURCE_DIR.
function(mirvak_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main mirvak_warnings)
  target_compile_definitions(${name} PRIVATE
    MIRVAK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MIRVAK_SHARED_DIR="${MIRVAK_SHARED_DIR}"
    MIRVAK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Shared test helpers live in tests/fixtures ("fixtures/...").
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()

# mirvak_fuzzer(name SOURCES ... DEPS ...): a libFuzzer target (with MIRVAK_FUZZ) and, in
# every build, a replay test that runs the target over its corpus in tests/fuzz/corpus/<name>.
function(mirvak_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(MIRVAK_FUZZ)
    add_executable(fuzz_${name} ${A_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS} mirvak_warnings)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    # `fuzzers` builds every fuzz executable and nothing else (scripts/fuzz).
    if(NOT TARGET fuzzers)
      add_custom_target(fuzzers)
    endif()
    add_dependencies(fuzzers fuzz_${name})
  endif()
  add_executable(replay_${name} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cc)
  target_link_libraries(replay_${name} PRIVATE ${A_DEPS} mirvak_warnings)
  add_test(NAME fuzz_corpus_${name}
           COMMAND replay_${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  set_tests_properties(fuzz_corpus_${name} PROPERTIES TIMEOUT 300)
endfunction()
