# The libFuzzer configuration (-DHOLVEN_FUZZ=ON, clang only): the broker
# protocol's decoders and text rules under AddressSanitizer and
# UndefinedBehaviorSanitizer. Only what the targets need is compiled: the
# JSON toolkit, the protocol records and checks, and the TestDisk records.
# Each target is a ctest test labelled `fuzz` that runs for
# HOLVEN_FUZZ_SECONDS from the checked-in seeds and dictionary. Included from
# the top directory, so that the generated JSON tables are built here too.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "HOLVEN_FUZZ needs clang (configure with CXX=clang++-14 CC=clang-14)")
endif()

set(HOLVEN_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs as a test")
set(holven_fuzz_sanitize -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

file(GLOB holven_fuzz_json CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/json/*.cpp)
set(holven_fuzz_protocol
    broker_error.cpp events.cpp frames.cpp request.cpp results.cpp validation.cpp)
list(TRANSFORM holven_fuzz_protocol PREPEND ${PROJECT_SOURCE_DIR}/app/privileged/protocol/)
add_library(holven_fuzz_protocol STATIC
  ${holven_fuzz_json}
  ${holven_fuzz_protocol}
  ${PROJECT_SOURCE_DIR}/src/engines/testdisk/run_result_json.cpp
  ${HOLVEN_ESCAPED_CODE_POINTS}
  ${PROJECT_SOURCE_DIR}/tests/broker/fuzz_properties.cpp)
target_compile_options(holven_fuzz_protocol PRIVATE ${holven_fuzz_sanitize} -fsanitize=fuzzer-no-link)

foreach(target request_frame event_frame result_frame text_rules)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/target.cpp)
  target_compile_definitions(fuzz_${target} PRIVATE HOLVEN_FUZZ_CHECK=check_${target})
  target_compile_options(fuzz_${target} PRIVATE ${holven_fuzz_sanitize} -fsanitize=fuzzer)
  target_link_options(fuzz_${target} PRIVATE ${holven_fuzz_sanitize} -fsanitize=fuzzer)
  target_link_libraries(fuzz_${target} PRIVATE holven_fuzz_protocol)
  # New inputs go to the build tree; the checked-in seeds are only read.
  set(work ${PROJECT_BINARY_DIR}/fuzz/corpus/${target})
  file(MAKE_DIRECTORY ${work} ${PROJECT_BINARY_DIR}/fuzz/artifacts)
  add_test(NAME fuzz_${target}
    COMMAND fuzz_${target} -max_total_time=${HOLVEN_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 -dict=${CMAKE_CURRENT_LIST_DIR}/broker.dict
            -artifact_prefix=${PROJECT_BINARY_DIR}/fuzz/artifacts/${target}-
            ${work} ${CMAKE_CURRENT_LIST_DIR}/corpus/${target})
  set_tests_properties(fuzz_${target} PROPERTIES
    LABELS fuzz
    TIMEOUT 300
    ENVIRONMENT "ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14;ASAN_OPTIONS=abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endforeach()
