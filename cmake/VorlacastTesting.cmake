# Helpers shared by tests/, bench/ and fuzz/.
#
# vorlacast_add_test(NAME name SOURCES ... LIBS ... LABELS unit|integration|e2e|slow ... [TIMEOUT s])
#   one GoogleTest executable registered as one CTest test.
# vorlacast_add_fuzzer(NAME name SOURCES ... LIBS ... [CORPUS dir])
#   with VORLACAST_FUZZ: a libFuzzer binary run for VORLACAST_FUZZ_SECONDS as a test labelled fuzz;
#   otherwise: the same entry point driven over the seed corpus by a small replay main, labelled unit.
# vorlacast_add_bench(NAME name SOURCES ... LIBS ...)
#   a Google Benchmark program (not a test).
# vorlacast_build_without_sanitizers()
#   the targets of the calling directory are built without the sanitizers of
#   the asan and tsan presets (peer programs and modules that stand for
#   another program).

set(VORLACAST_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzzer runs under ctest")

# What every sanitizer of the asan and tsan presets reads from the
# environment: the suppressions of third-party code (tests/*.supp say why).
set(VORLACAST_SANITIZER_ENV
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:ignore_noninstrumented_modules=1:second_deadlock_stack=1")

function(vorlacast_build_without_sanitizers)
  foreach(kind COMPILE_OPTIONS LINK_OPTIONS)
    get_directory_property(options ${kind})
    list(FILTER options EXCLUDE REGEX "^-fsanitize|^-fno-sanitize")
    set_directory_properties(PROPERTIES ${kind} "${options}")
  endforeach()
endfunction()

function(vorlacast_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(VORLACAST_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VORLACAST_SOURCE_DIR=${PROJECT_SOURCE_DIR};VORLACAST_BINARY_DIR=${PROJECT_BINARY_DIR};${VORLACAST_SANITIZER_ENV}")
endfunction()

function(vorlacast_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_NAME})
  endif()
  if(VORLACAST_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus-${F_NAME})
    add_test(NAME ${F_NAME}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${VORLACAST_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${work}' '${F_CORPUS}'"
              $<TARGET_FILE:${F_NAME}>)
    set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
  else()
    add_executable(${F_NAME}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
    target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS})
    add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME}_replay ${F_CORPUS})
    set_tests_properties(${F_NAME}_replay PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT "${VORLACAST_SANITIZER_ENV}")
  endif()
endfunction()

function(vorlacast_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(VORLACAST_FUZZ)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(vorlacast_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
