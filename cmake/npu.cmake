# Helpers that give every component the same shape: include/, src/*.cc, tests/*_test.cc.

# Build options of a test program. GoogleTest's header and the standard library, which every
# test file includes, are parsed once per build rather than once per file: one precompiled header
# per layer, built by the first test program of that layer and reused by the others. Test
# programs that link the operator model also get its umbrella header, which most of their files
# include and which costs seconds to parse. A build with -DNPU_TEST_PCH=OFF shows a test file's
# missing include. Test code is optimised lightly: -O3 code generation of the expanded assertion
# macros cost a third of a test file's compile time and bought no test speed; the libraries under
# test keep the build type's level.
set(NPU_TEST_PCH_STD <algorithm> <array> <cstdint> <functional> <map> <memory> <optional> <set>
    <span> <string> <string_view> <tuple> <unordered_map> <utility> <variant> <vector>)
set(NPU_TEST_PCH_LAYERS operator base)
set(NPU_TEST_PCH_LAYER_operator_LINKS npu_ir_operator)
set(NPU_TEST_PCH_LAYER_operator_HEADERS [["npu_ir/operator.h"]])
set(NPU_TEST_PCH_LAYER_base_LINKS "")
set(NPU_TEST_PCH_LAYER_base_HEADERS "")

# Sets <out> to TRUE when <target> links <wanted>, directly or through other targets.
function(npu_links_to out target wanted)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t STREQUAL wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS libs ilibs)
      if(l AND TARGET ${l})
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(npu_test_build_options exe)
  if(NPU_TEST_PCH)
    foreach(layer ${NPU_TEST_PCH_LAYERS})
      set(in_layer TRUE)
      foreach(lib ${NPU_TEST_PCH_LAYER_${layer}_LINKS})
        npu_links_to(in_layer ${exe} ${lib})
      endforeach()
      if(in_layer)
        set(chosen ${layer})
        break()
      endif()
    endforeach()
    set(layer ${chosen})
    get_property(donor GLOBAL PROPERTY NPU_TEST_PCH_DONOR_${layer})
    if(donor)
      target_precompile_headers(${exe} REUSE_FROM ${donor})
    else()
      set_property(GLOBAL PROPERTY NPU_TEST_PCH_DONOR_${layer} ${exe})
      target_precompile_headers(${exe} PRIVATE <gtest/gtest.h> ${NPU_TEST_PCH_STD}
                                ${NPU_TEST_PCH_LAYER_${layer}_HEADERS})
    endif()
  endif()
  target_compile_options(${exe} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

# npu_component(<target> [DEPS public deps...] [PRIVATE_DEPS deps...] [TEST_DEPS deps...])
# Builds a static library from src/**/*.cc and one test program from tests/*_test.cc.
# Files tests/*.cmake are included afterwards for extra test registrations.
function(npu_component name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
  if(tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${name} ${A_TEST_DEPS} GTest::gtest_main GTest::gmock)
    # The source and data paths reach only the test files that name them: a path on every
    # unit's command line would keep a clone at another path from reusing any test object from
    # ccache. Editing a test file re-runs this scan.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tests})
    foreach(t ${tests})
      file(STRINGS ${t} uses_paths REGEX "NPU_TEST_DATA_DIR|NPU_SOURCE_DIR" LIMIT_COUNT 1)
      if(uses_paths)
        set_property(SOURCE ${t} APPEND PROPERTY COMPILE_DEFINITIONS
          NPU_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data" NPU_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      endif()
    endforeach()
    npu_test_build_options(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES LABELS ${name})
  endif()
  file(GLOB extra CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cmake)
  foreach(f ${extra})
    include(${f})
  endforeach()
endfunction()

# npu_test_with_env(<test exe> <name> FILTER <gtest filter> ENV VAR=VALUE...)
# Runs part of a test program in its own process under the given environment, for the
# process-wide configurations that are made once per process. Tests meant only for such a
# run skip themselves when their variable is not set.
function(npu_test_with_env exe name)
  cmake_parse_arguments(A "" "FILTER" "ENV" ${ARGN})
  add_test(NAME ${name} COMMAND ${exe} --gtest_filter=${A_FILTER})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
endfunction()
