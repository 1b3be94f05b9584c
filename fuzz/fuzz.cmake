# The libFuzzer configuration (-DHOLVEN_FUZZ=ON, clang only): the broker
# protocol's decoders and text rules, and the durable analysis record, under
# AddressSanitizer and UndefinedBehaviorSanitizer. Only what each target
# needs is compiled: the JSON toolkit and the target's own sources. Each
# target is a ctest test labelled `fuzz` that runs for HOLVEN_FUZZ_SECONDS
# from its checked-in seeds and its own dictionary. Included from
# the top directory, so that the generated JSON tables are built here too.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "HOLVEN_FUZZ needs clang (configure with CXX=clang++-14 CC=clang-14)")
endif()

set(HOLVEN_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs as a test")
set(holven_fuzz_sanitize -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# holven_fuzz_sources(<library> <files...>): code the targets link, built
# once with the sanitizers.
function(holven_fuzz_sources library)
  add_library(${library} STATIC ${ARGN})
  target_compile_options(${library} PRIVATE ${holven_fuzz_sanitize} -fsanitize=fuzzer-no-link)
endfunction()

# The JSON toolkit every target decodes with.
file(GLOB holven_fuzz_json CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/json/*.cpp)
holven_fuzz_sources(holven_fuzz_json ${holven_fuzz_json} ${HOLVEN_ESCAPED_CODE_POINTS})

# holven_fuzz_target(<name> CHECK <qualified check> HEADER <header> DICT <dictionary> LIBRARY <library>):
# one target with its own code, dictionary and seeds (fuzz/corpus/<name>).
function(holven_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CHECK;HEADER;DICT;LIBRARY" "")
  add_executable(fuzz_${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/target.cpp)
  target_compile_definitions(fuzz_${name} PRIVATE HOLVEN_FUZZ_CHECK=${arg_CHECK} HOLVEN_FUZZ_HEADER="${arg_HEADER}")
  target_compile_options(fuzz_${name} PRIVATE ${holven_fuzz_sanitize} -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE ${holven_fuzz_sanitize} -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${arg_LIBRARY} holven_fuzz_json)
  # New inputs go to the build tree; the checked-in seeds are only read.
  set(work ${PROJECT_BINARY_DIR}/fuzz/corpus/${name})
  file(MAKE_DIRECTORY ${work} ${PROJECT_BINARY_DIR}/fuzz/artifacts)
  add_test(NAME fuzz_${name}
    COMMAND fuzz_${name} -max_total_time=${HOLVEN_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 -dict=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${arg_DICT}
            -artifact_prefix=${PROJECT_BINARY_DIR}/fuzz/artifacts/${name}-
            ${work} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/corpus/${name})
  set_tests_properties(fuzz_${name} PROPERTIES
    LABELS fuzz
    TIMEOUT 300
    ENVIRONMENT "ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14;ASAN_OPTIONS=abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# The broker protocol: its records and checks, and the TestDisk records.
set(holven_fuzz_protocol
    broker_error.cpp events.cpp frames.cpp request.cpp results.cpp validation.cpp)
list(TRANSFORM holven_fuzz_protocol PREPEND ${PROJECT_SOURCE_DIR}/app/privileged/protocol/)
holven_fuzz_sources(holven_fuzz_protocol ${holven_fuzz_protocol}
  ${PROJECT_SOURCE_DIR}/src/engines/testdisk/run_result_json.cpp
  ${PROJECT_SOURCE_DIR}/tests/broker/fuzz_properties.cpp)
foreach(target request_frame event_frame result_frame text_rules)
  holven_fuzz_target(${target} CHECK holven::protocol::fuzzing::check_${target}
    HEADER tests/broker/fuzz_properties.h DICT broker.dict LIBRARY holven_fuzz_protocol)
endforeach()

# The durable analysis record: decoding, checks and encoding.
holven_fuzz_sources(holven_fuzz_analysis
  ${PROJECT_SOURCE_DIR}/app/analysis/record/durable_record_json.cpp
  ${PROJECT_SOURCE_DIR}/app/analysis/record/candidate_rules.cpp
  ${PROJECT_SOURCE_DIR}/app/analysis/record/unix_nanos.cpp
  ${PROJECT_SOURCE_DIR}/tests/analysis/record/fuzz_properties.cpp)
holven_fuzz_target(analysis_record CHECK holven::analysis::fuzzing::check_analysis_record
  HEADER tests/analysis/record/fuzz_properties.h DICT analysis_record.dict LIBRARY holven_fuzz_analysis)
