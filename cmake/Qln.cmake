# Build helpers shared by every subsystem folder.

# qln_library(NAME [DEPS lib...] [EXCLUDE file...] [ALONE file...]): a static
# library of every .cpp in the folder (generated/ included) but the excluded
# ones, linked to the libraries of the lower layers. ALONE files are compiled
# on their own, outside the batches (see QLN_UNITY_LIBS).
function(qln_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE;ALONE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/generated/*.cpp)
  list(TRANSFORM ARG_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${ARG_EXCLUDE})
  endif()
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM qln_lib_pch)
  # A few files to a unit, as the tests are: the folder's files share the
  # parsing of its headers and the instances of its templates. A file whose
  # file-local names clash with another's is compiled ALONE.
  if(QLN_UNITY_LIBS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QLN_UNITY_BATCH})
    if(ARG_ALONE)
      set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()

option(QLN_UNITY_LIBS "Compile each library's files in batches" ON)

# Every library reuses one precompiled copy of the common standard headers,
# built with the flags of the build type, as the libraries are.
add_library(qln_lib_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/lib_pch.cpp)
target_precompile_headers(qln_lib_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/lib_pch.h)

option(QLN_UNITY_TESTS "Compile each folder's test files in batches" ON)
set(QLN_UNITY_BATCH 6 CACHE STRING "Files per batch of a library or test program compiled in batches")

# qln_tests(LIB): every tests/*_test.cpp of the folder in one GoogleTest
# program, LIB_tests, so the libraries link once per folder. Each test still
# runs in its own process under CTest, labelled "unit". The files share one
# program and are compiled a few to a unit: keep a file's helpers and tests in
# a namespace named after the file, and its suite names unique in the folder.
function(qln_tests lib)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe} ${tests})
  target_link_libraries(${exe} PRIVATE ${lib} GTest::gtest GTest::gtest_main)
  target_compile_options(${exe} PRIVATE ${QLN_TEST_OPTIONS})
  target_precompile_headers(${exe} REUSE_FROM qln_test_pch)
  # Compiled a few files at a time, the test files of a folder share the
  # parsing of their headers and the template instances they all use: this
  # halves the cost of building the tests.
  if(QLN_UNITY_TESTS)
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${QLN_UNITY_BATCH})
  endif()
  set_property(GLOBAL APPEND PROPERTY QLN_CHECK_PROGRAMS ${exe})
  # The time-out only guards against a hang: the heaviest unit tests (the
  # file races of FileDump) took over two minutes on two cores shared with
  # other work.
  gtest_discover_tests(${exe}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS unit TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endfunction()

# Test code is compiled for build speed (most of its cost is the expansion of
# the assertion macros), with line tables for backtraces; the libraries under
# test keep the flags of the build type. Every test program reuses one
# precompiled copy of GoogleTest and the common standard headers, built with
# the same flags.
#
# Under the sanitizers, optimising the instrumented test code costs twice its
# compile time and buys little at run time, and tests need no fuzzing coverage.
if(QLN_SANITIZE)
  set(QLN_TEST_OPTIONS -O0 -g1)
else()
  set(QLN_TEST_OPTIONS -O1 -g1)
endif()
if(QLN_FUZZ)
  list(APPEND QLN_TEST_OPTIONS -fno-sanitize=fuzzer-no-link)
endif()
# gcc loses the system-header status of what it precompiled and then reports
# its known false positives inside inlined standard-library code; the libraries
# keep these warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QLN_TEST_OPTIONS -Wno-array-bounds -Wno-stringop-overflow
       -Wno-stringop-overread -Wno-restrict)
endif()
add_library(qln_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
target_link_libraries(qln_test_pch PRIVATE GTest::gtest)
target_compile_options(qln_test_pch PRIVATE ${QLN_TEST_OPTIONS})
target_precompile_headers(qln_test_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/test_pch.h)

# qln_fuzzers(LIB): one libFuzzer program per fuzz/*_fuzz.cpp when QLN_FUZZ is on.
# Each runs for a short bounded time under CTest, labelled "fuzz".
set(QLN_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzzer runs under CTest")
function(qln_fuzzers lib)
  if(NOT QLN_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${fuzzers})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${lib}_${stem})
    add_executable(${exe} ${src})
    # The harness itself is thin: the coverage that guides the fuzzer comes
    # from the libraries, which keep their optimisation.
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer -O0)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${exe} PRIVATE ${lib})
    set_property(GLOBAL APPEND PROPERTY QLN_CHECK_PROGRAMS ${exe})
    add_test(NAME fuzz.${exe}
      COMMAND ${exe} -max_total_time=${QLN_FUZZ_SECONDS} -rss_limit_mb=2048 -print_final_stats=0)
    set_tests_properties(fuzz.${exe} PROPERTIES LABELS fuzz TIMEOUT 300)
  endforeach()
endfunction()

# qln_e2e_test(NAME SCRIPT [TIMEOUT s] [COST s]): an end-to-end test, run as
# root in its own network and process namespaces; everything it starts dies
# with it. COST is about how long it runs: CTest starts the longest first, so
# that their waits overlap the short tests instead of ending the run alone.
function(qln_e2e_test name script)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 10)
  endif()
  add_test(NAME e2e.${name}
    COMMAND unshare -n -p -f --mount-proc /usr/bin/python3 ${script}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(e2e.${name} PROPERTIES LABELS e2e TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST}
    ENVIRONMENT "QLN_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/e2e/lib")
endfunction()

# qln_programs(LIB): one program per bin/<name>.cpp, a thin main over LIB.
function(qln_programs lib)
  file(GLOB mains CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bin/*.cpp)
  foreach(src ${mains})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${lib})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    # All in one directory: qlnd runs the qlnprint beside it.
    install(TARGETS ${name} RUNTIME DESTINATION bin)
  endforeach()
endfunction()
