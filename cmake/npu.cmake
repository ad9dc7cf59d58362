# Helpers that give every component the same shape: include/, src/*.cc, tests/*_test.cc.

# The standard headers that nearly every unit includes (each cost a unit about a second of parsing
# before its own code), parsed once per build through precompiled headers: one for the libraries
# (position-independent code) and one for each optimisation level of the test programs, which
# adds GoogleTest's header. The first target of each kind builds it; the others reuse it (same
# flags; the compiler accepts a header precompiled at another optimising level, but not one
# precompiled with optimisation in a unit without, nor the reverse). Components may add a set of
# our own headers (NPU_PCH_SET_... below). A unit's missing include of a precompiled header shows
# only in a build configured with -DNPU_PCH=OFF, which must keep building. (The operator umbrella
# header in the test header as well was tried: loading the 450 MB header cost each test file about
# as much as parsing the umbrella saved; the standard headers make about 70 MB.) <filesystem> is
# left out: few units use it, and its inline code made a quarter of the function bodies that
# every unit instantiated from the header (an empty unit 0.19 -> 0.13 s; a unit that includes it
# pays about 0.12 s).
set(NPU_STD_PCH_HEADERS
  <algorithm> <array> <atomic> <bit> <compare> <concepts> <cstddef> <cstdint> <cstring>
  <exception> <functional> <iomanip> <iterator> <limits> <map> <memory> <mutex>
  <new> <numbers> <optional> <ostream> <set> <source_location> <span> <stdexcept> <string>
  <string_view> <system_error> <tuple> <type_traits> <unordered_map> <unordered_set> <utility>
  <variant> <vector>)

# The project headers that most units of a component include anyway, precompiled with the
# standard ones: parsing operator_core.h (with tensor.h under it) cost a unit about 0.6 s of CPU,
# loading it precompiled about 0.05 s. The sets are cumulative and name only the top header (what
# it includes comes along). A component picks one with `npu_component(... PCH <set>)` (STD: the
# standard headers alone); each set costs one precompiled header per kind (6-8 s to build) and a
# unit that does not need a header still loads it, so a component picks the largest set that most
# of its units include, and the sets stay few. The precompiled header is a system header to the
# compiler: warnings in these headers' inline code show only with -DNPU_PCH=OFF. The names are
# includes, not paths, so the generated header is the same in every clone (ccache hits in a clone
# at another path).
set(NPU_PCH_SET_TENSOR <npu_ir_common/tensor_map.h>)
set(NPU_PCH_SET_OPERATOR ${NPU_PCH_SET_TENSOR} <npu_ir/operator_core.h>)
set(NPU_PCH_SET_GRAPH ${NPU_PCH_SET_OPERATOR} <npu_ir/graph.h>)

# npu_shared_pch(<target> <kind> [SET <set>] [headers...])
# Shares one precompiled header among the targets of one kind and project header set (the first
# one builds it, with its own include folders; the others reuse it).
function(npu_shared_pch target kind)
  if(NOT NPU_PCH)
    return()
  endif()
  cmake_parse_arguments(A "" "SET" "" ${ARGN})
  set(project_headers "")
  if(A_SET AND NOT A_SET STREQUAL "STD")
    if(NOT DEFINED NPU_PCH_SET_${A_SET})
      message(FATAL_ERROR "${target}: no precompiled header set ${A_SET}")
    endif()
    set(project_headers ${NPU_PCH_SET_${A_SET}})
    set(kind ${kind}_${A_SET})
  endif()
  get_property(donor GLOBAL PROPERTY NPU_PCH_DONOR_${kind})
  if(donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  else()
    set_property(GLOBAL PROPERTY NPU_PCH_DONOR_${kind} ${target})
    target_precompile_headers(${target} PRIVATE ${NPU_STD_PCH_HEADERS} ${A_UNPARSED_ARGUMENTS}
                              ${project_headers})
  endif()
endfunction()

# Test programs whose own files keep -O1: the quantizer's and the ONNX bridge's, whose tests
# compute at length in test code (reference searches, oracles, test-data sweeps: at -O0 their
# tests took about 45 CPU s longer). The record mirror's tests, once -O1 too, are -O0: with the
# codecs and conversions instantiated in the mirror library their files take about as long at
# either level, and at -O0 they load the operator set's header that the operator tests build.
set(NPU_O1_TEST_PROGRAMS npu_quantizer_tests npu_onnx_tests)
set(NPU_OWN_PCH_TEST_PROGRAMS npu_onnx_tests)

# npu_test_build_options(<test exe or test library> [PCH <set>])
# Build options of a test program. Test code is built at -O0: optimising the expanded assertion
# macros cost about a tenth of a test file's compile time and bought no test speed; the
# libraries under test keep their own levels. A precompiled header serves only units of its
# optimisation class (-O0 and -O1 units define macros apart that the standard headers test),
# so the -O0 and the -O1 test programs each share one. A sanitizer build keeps its one level
# (-O1) everywhere. GoogleTest's printers and comparison helpers for the common standard types
# are declared extern in the precompiled header and built once in npu_test_support, rather than
# compiled again in each test file. PCH adds a set of project headers to its precompiled header.
function(npu_test_build_options exe)
  cmake_parse_arguments(A "" "PCH" "" ${ARGN})
  if(NPU_SANITIZE OR exe IN_LIST NPU_O1_TEST_PROGRAMS)
    set(level 1)
  else()
    set(level 0)
  endif()
  # A program whose dependencies add compile definitions (libonnx's ONNX_ML) cannot share a header
  # precompiled without them, nor lend its own: the compiler refuses it and parses every header.
  if(exe IN_LIST NPU_OWN_PCH_TEST_PROGRAMS)
    set(kind TEST_O${level}_${exe})
  else()
    set(kind TEST_O${level})
  endif()
  if(A_PCH)
    set(set_arg SET ${A_PCH})
  else()
    set(set_arg "")
  endif()
  npu_shared_pch(${exe} ${kind} ${set_arg} <gtest/gtest.h>
                 ${PROJECT_SOURCE_DIR}/npu-utils/test_support/gtest_instances.h)
  target_compile_options(${exe} PRIVATE $<$<CONFIG:Release>:-O${level}>)
  get_target_property(type ${exe} TYPE)
  if(type STREQUAL "EXECUTABLE" AND NOT NPU_SANITIZE)
    # ctest starts a test program once per test: linked at a fixed address, it is not relocated
    # at each start (about 15,000 relocations and 60 copied pages in the executor's, 8% of its
    # start). Sanitizer builds keep the default (ThreadSanitizer needs position-independent code).
    target_link_options(${exe} PRIVATE -no-pie)
  endif()
  if(type STREQUAL "STATIC_LIBRARY")
    # Test code that goes only into test programs: built as theirs (-fPIE, not a library's
    # -fPIC), so the header precompiled for them serves it too.
    target_compile_options(${exe} PRIVATE -fPIE)
  endif()
  target_link_libraries(${exe} PRIVATE npu_test_support)
endfunction()

# npu_component(<target> [HOT | COLD] [PCH <set>] [TEST_PCH <set>] [COLD_SOURCES files...]
#               [DEPS public deps...] [PRIVATE_DEPS deps...] [TEST_DEPS deps...])
# Builds a static library from src/**/*.cc and one test program from tests/*_test.cc.
# Files tests/*.cmake are included afterwards for extra test registrations.
# Release code is built at -O2. HOT libraries, where the numbers are computed or the user waits
# on them (arithmetic, calibration, host evaluation, import), get -O3. COLD_SOURCES (paths under
# src/) only print, encode, decode or compare records: their code is mostly instantiated
# templates, which cost a quarter of their compile time at -O3 for nothing a user would notice,
# so they get -O1; a COLD library is all such code. PCH names the set of project headers
# (NPU_PCH_SET_...) precompiled for the library and, unless TEST_PCH names another, for its tests.
function(npu_component name)
  cmake_parse_arguments(A "HOT;COLD" "PCH;TEST_PCH" "COLD_SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS"
                        ${ARGN})
  if(NOT DEFINED A_TEST_PCH)
    set(A_TEST_PCH ${A_PCH})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    # A unit takes the optimisation of the header it loads more than its own: loops of a -O3
    # unit under a header precompiled at -O2 were left scalar (vector_op.cc: 18 of 36 loops
    # vectorised). HOT libraries share one precompiled at their own level.
    # A sanitizer build keeps its one level (-O1) everywhere.
    set(pch_kind LIB)
    set(pch_headers "")
    if(A_HOT AND NOT NPU_SANITIZE)
      target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O3>)
      set(pch_kind LIB_HOT)
      # The vector members and the kernels that pick them, about 40 units of these libraries,
      # include <immintrin.h>: parsing it cost each about 0.6 s of CPU, loading it precompiled
      # costs every unit of the kind about 0.02 s.
      set(pch_headers <immintrin.h>)
    elseif(A_COLD AND NOT NPU_SANITIZE)
      target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1>)
    endif()
    if(A_PCH)
      npu_shared_pch(${name} ${pch_kind} SET ${A_PCH} ${pch_headers})
    else()
      npu_shared_pch(${name} ${pch_kind} ${pch_headers})
    endif()
    foreach(cold ${A_COLD_SOURCES})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src/${cold})
        message(FATAL_ERROR "${name}: no source src/${cold}")
      endif()
      set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/${cold} APPEND PROPERTY
                   COMPILE_OPTIONS $<$<CONFIG:Release>:-O1>)
    endforeach()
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
    set(path_users "")
    foreach(t ${tests})
      file(STRINGS ${t} uses_paths REGEX "NPU_TEST_DATA_DIR|NPU_SOURCE_DIR" LIMIT_COUNT 1)
      if(uses_paths)
        list(APPEND path_users ${t})
      endif()
    endforeach()
    if(path_users)
      npu_test_paths(${name}_tests SOURCES ${path_users}
                     PATHS NPU_TEST_DATA_DIR=${CMAKE_CURRENT_SOURCE_DIR}/tests/data NPU_SOURCE_DIR=${PROJECT_SOURCE_DIR})
    endif()
    npu_test_build_options(${name}_tests PCH ${A_TEST_PCH})
    # At the end of the component's folder, when its own source properties are set.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL npu_group_test_files [[${name}_tests]] [[${tests}]])")
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES LABELS ${name} TIMEOUT ${NPU_TEST_TIMEOUT})
  endif()
  file(GLOB extra CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cmake)
  foreach(f ${extra})
    include(${f})
  endforeach()
endfunction()

# npu_group_test_files(<test exe> files...)
# Compiles a test program's files in groups, a unit per group that includes its files in name
# order: alone, each file paid about 0.4 s of CPU to load the precompiled header, parse the
# headers it adds and compile again the GoogleTest and library templates its neighbours use too,
# which was most of a small file's cost (npu_utils_tests: 24 files 25.6 -> 14.8 s in one unit).
# Files that differ in their own compile options or definitions are grouped apart (the group
# takes theirs); a file of the budget's size or larger stays a unit of its own, and files kept
# apart (npu_test_files_apart) start a new group rather than meet. The budget is in source bytes,
# the closest measure of a test file's compile time a configure has, chosen to keep each unit
# well below 15 s of CPU. The groups include the files by name through the program's tests/
# folder, first on its include path, so that __FILE__ names each file as before and the
# generated units are the same in every clone (ccache). -DNPU_GROUP_TESTS=OFF compiles each file
# alone.
option(NPU_GROUP_TESTS "Compile the test files of a program in groups" ON)
set(NPU_TEST_GROUP_BYTES 48000)
function(npu_group_test_files exe files)
  if(NOT NPU_GROUP_TESTS)
    return()
  endif()
  set(keys "")
  foreach(f ${files})
    file(SIZE ${f} size)
    if(size GREATER_EQUAL NPU_TEST_GROUP_BYTES)
      continue()
    endif()
    set(own "")
    foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_PRECOMPILE_HEADERS)
      get_source_file_property(v ${f} ${p})
      if(v)
        string(APPEND own "${p}=${v};")
      endif()
    endforeach()
    string(MD5 key "${own}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(first_${key} ${f})
      set(files_${key} "")
    endif()
    list(APPEND files_${key} ${f})
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${exe}_groups)
  set(count 0)
  set(written "")
  foreach(key ${keys})
    set(group "")
    set(bytes 0)
    foreach(f ${files_${key}} "")
      set(apart OFF)
      if(f)
        file(SIZE ${f} size)
        math(EXPR next "${bytes} + ${size}")
        get_source_file_property(away ${f} NPU_TEST_FILE_APART)
        foreach(m ${group})
          if(m IN_LIST away)
            set(apart ON)
          endif()
        endforeach()
      endif()
      if(group AND (NOT f OR apart OR next GREATER NPU_TEST_GROUP_BYTES))
        list(LENGTH group members)
        if(members GREATER 1)
          set(body "// Generated by npu_group_test_files(): one unit of ${exe}'s test files.\n")
          foreach(m ${group})
            get_filename_component(m_name ${m} NAME)
            string(APPEND body "#include \"${m_name}\"\n")
          endforeach()
          set(unit ${dir}/group${count}.cc)
          math(EXPR count "${count} + 1")
          file(CONFIGURE OUTPUT ${unit} CONTENT "${body}")
          list(APPEND written ${unit})
          target_sources(${exe} PRIVATE ${unit})
          set_source_files_properties(${group} PROPERTIES HEADER_FILE_ONLY ON)
          foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_PRECOMPILE_HEADERS)
            get_source_file_property(v ${first_${key}} ${p})
            if(v)
              set_property(SOURCE ${unit} PROPERTY ${p} "${v}")
            endif()
          endforeach()
        endif()
        set(group "")
        set(bytes 0)
        if(f)
          math(EXPR next "${size}")
        endif()
      endif()
      if(f)
        list(APPEND group ${f})
        set(bytes ${next})
      endif()
    endforeach()
  endforeach()
  # The units of an earlier grouping go, so that the folder shows what is built.
  file(GLOB old ${dir}/group*.cc)
  if(written)
    list(REMOVE_ITEM old ${written})
  endif()
  if(old)
    file(REMOVE ${old})
  endif()
endfunction()

# npu_test_files_apart(files...)
# Keeps the test files given (paths under the component's folder) out of each other's units:
# their file-scope helpers share a name, which in one unit is a redefinition or, worse, an
# overload that takes the other file's calls. A redefinition fails the build; the overloads show
# as the same local name in two files' objects (nm -C of a build with -DNPU_GROUP_TESTS=OFF, the
# -O1 programs' built with inlining off), which is how the calls below were found.
function(npu_test_files_apart)
  set(all "")
  foreach(f ${ARGN})
    get_filename_component(path ${f} ABSOLUTE)
    # A renamed or removed file would leave the pair apart in name only.
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "npu_test_files_apart: no test file ${f}")
    endif()
    list(APPEND all ${path})
  endforeach()
  foreach(path ${all})
    set(others ${all})
    list(REMOVE_ITEM others ${path})
    set_property(SOURCE ${path} APPEND PROPERTY NPU_TEST_FILE_APART ${others})
  endforeach()
endfunction()

# npu_test_paths(<test exe> SOURCES files... PATHS NPU_NAME=path...)
# Gives the SOURCES of a test program the macros NPU_NAME, each a call of npu_test_paths::name()
# (test_paths.h) that returns its path. The paths are compiled into one generated unit of the
# program, so that only that unit differs between clones at different paths and the test files
# themselves hit ccache. Several calls for one program each add their own unit.
function(npu_test_paths exe)
  cmake_parse_arguments(A "" "" "SOURCES;PATHS" ${ARGN})
  get_property(count TARGET ${exe} PROPERTY NPU_TEST_PATH_UNITS)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${exe} PROPERTY NPU_TEST_PATH_UNITS ${count})
  set(body "// Generated by npu_test_paths(): the paths the test files of ${exe} read.\n")
  string(APPEND body "#include \"${PROJECT_SOURCE_DIR}/npu-utils/test_support/test_paths.h\"\n")
  set(macros "")
  foreach(p ${A_PATHS})
    if(NOT p MATCHES "^NPU_([A-Z_]+)=(.+)$")
      message(FATAL_ERROR "npu_test_paths: ${p} is not NPU_NAME=path")
    endif()
    string(TOLOWER ${CMAKE_MATCH_1} fn)
    string(APPEND body "const char* npu_test_paths::${fn}() { return \"${CMAKE_MATCH_2}\"; }\n")
    list(APPEND macros "NPU_${CMAKE_MATCH_1}=npu_test_paths::${fn}()")
  endforeach()
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${exe}_paths${count}.cc)
  file(CONFIGURE OUTPUT ${unit} CONTENT "${body}")
  target_sources(${exe} PRIVATE ${unit})
  # It includes what it needs; loading the precompiled header would be most of its compile time.
  set_source_files_properties(${unit} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  set_property(SOURCE ${A_SOURCES} APPEND PROPERTY COMPILE_DEFINITIONS ${macros})
  if(NOT NPU_PCH)
    # The precompiled header declares the functions; without it the files include the header.
    set_property(SOURCE ${A_SOURCES} APPEND PROPERTY COMPILE_OPTIONS
                 -include ${PROJECT_SOURCE_DIR}/npu-utils/test_support/test_paths.h)
  endif()
endfunction()

# npu_test_with_env(<test exe> <name> FILTER <gtest filter> ENV VAR=VALUE...)
# Runs part of a test program in its own process under the given environment, for the
# process-wide configurations that are made once per process. Tests meant only for such a
# run skip themselves when their variable is not set.
function(npu_test_with_env exe name)
  cmake_parse_arguments(A "" "FILTER" "ENV" ${ARGN})
  add_test(NAME ${name} COMMAND ${exe} --gtest_filter=${A_FILTER})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}" TIMEOUT ${NPU_TEST_TIMEOUT})
endfunction()

# The vector level of the machine that configures, and so runs the tests: the switch's own code
# (npu-utils/src/cpu_level.cc) built into a probe that prints it. The probe runs at every configure,
# so a build folder carried to another machine probes that one; it is built again only when its
# sources or the compiler change (building it was half of a configure that changed nothing, and so
# of every scripts/run.sh).
function(npu_probe_machine_cpu_level out)
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/npu_cpu_level_probe)
  set(probe [=[
#include <cstdio>
#include "npu_utils/cpu_level.h"
int main() {
  const auto name = npu_utils::cpu_level_name(npu_utils::machine_cpu_level());
  std::printf("%.*s", static_cast<int>(name.size()), name.data());
}
]=])
  set(sources ${PROJECT_SOURCE_DIR}/npu-utils/src/cpu_level.cc ${PROJECT_SOURCE_DIR}/npu-utils/include/npu_utils/cpu_level.h)
  set(key "${probe}|${CMAKE_CXX_COMPILER}|${CMAKE_CXX_COMPILER_VERSION}|${CMAKE_CXX_FLAGS}|${CMAKE_EXE_LINKER_FLAGS}")
  foreach(source ${sources})
    file(SHA256 ${source} digest)
    string(APPEND key "|${digest}")
  endforeach()
  string(SHA256 key "${key}")
  string(SUBSTRING ${key} 0 16 key)
  set(program ${dir}/probe-${key})
  set(compile_output "")
  if(NOT EXISTS ${program})
    file(GLOB old ${dir}/probe-*)
    if(old)
      file(REMOVE ${old})
    endif()
    file(WRITE ${dir}/probe.cc "${probe}")
    try_compile(built ${dir}/build
                SOURCES ${dir}/probe.cc ${PROJECT_SOURCE_DIR}/npu-utils/src/cpu_level.cc
                CMAKE_FLAGS -DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/npu-utils/include
                CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                OUTPUT_VARIABLE compile_output COPY_FILE ${program})
  endif()
  set(ran 1)
  set(level "")
  if(EXISTS ${program})
    execute_process(COMMAND ${program} RESULT_VARIABLE ran OUTPUT_VARIABLE level ERROR_QUIET)
  endif()
  if(NOT ran EQUAL 0 OR NOT level MATCHES "^(portable|avx2|avx512)$")
    message(WARNING "The vector-level probe failed: no test entries at lower levels.\n${compile_output}")
    set(level portable)
  endif()
  set(${out} ${level} PARENT_SCOPE)
endfunction()
npu_probe_machine_cpu_level(NPU_MACHINE_CPU_LEVEL)
message(STATUS "Vector level of this machine: ${NPU_MACHINE_CPU_LEVEL}")
set(NPU_CPU_LEVELS portable avx2 avx512)

# npu_add_level_tests(<test exe> <gtest filter> [NAME <name>] [LEVELS <level>...])
# Runs the filtered tests of a program once more, in one process, at each vector level below the
# machine's (NPU_CPU_LEVEL set; of LEVELS only, where given), as the entry <name>@<level> (name:
# the program's). The tests compare the members a level picks with plain references, so each
# level's results are checked against the same ones. An entry whose filter selects no test fails.
function(npu_add_level_tests exe filter)
  cmake_parse_arguments(A "" "NAME" "LEVELS" ${ARGN})
  if(NOT A_NAME)
    set(A_NAME ${exe})
  endif()
  if(NOT A_LEVELS)
    set(A_LEVELS ${NPU_CPU_LEVELS})
  endif()
  list(FIND NPU_CPU_LEVELS ${NPU_MACHINE_CPU_LEVEL} machine)
  foreach(level ${A_LEVELS})
    list(FIND NPU_CPU_LEVELS ${level} rank)
    if(rank LESS 0)
      message(FATAL_ERROR "npu_add_level_tests: ${level} is not one of ${NPU_CPU_LEVELS}")
    endif()
    if(rank LESS machine)
      npu_test_with_env(${exe} ${A_NAME}@${level} FILTER ${filter} ENV NPU_CPU_LEVEL=${level})
      set_property(TEST ${A_NAME}@${level} PROPERTY FAIL_REGULAR_EXPRESSION "\\[==========\\] 0 tests from")
      set_property(TEST ${A_NAME}@${level} APPEND PROPERTY LABELS cpu_levels)
    endif()
  endforeach()
endfunction()

# npu_portable_intrinsics_build(<name> OF <library> SOURCES files... INTO targets...)
# Builds member files of <library> a second time over simde's implementations of the x86
# intrinsics (NPU_PORTABLE_INTRINSICS; see npu_utils/vector_intrinsics.h), as the objects <name>
# linked only into the given test programs and fuzz replays: there the members register
# themselves and serve NPU_CPU_LEVEL=simde-<level> (npu_add_portable_intrinsics_tests), so that
# the tests compare each vector member with the references on a CPU without its instructions.
# Objects, not an archive: nothing references the members, and the linker would leave them out.
# LIGHT_SOURCES are built at -Og (the rest at -O2): units whose members' bodies, with simde's lane
# loops in them, cost the optimiser most and the tests little (at -O1 they took 53.5 s of CPU on the
# Zen 3, at -Og 25.0 s, and the tests that run them 6.5 s more). Each level is a target of its own
# (<name>_light holds the -Og units where there are both), so that each loads simde's headers
# precompiled at its own level: parsing them was about a second of each unit, and g++ 12 crashes
# compiling an -O2 unit over a header precompiled at -O1. <name> carries the light objects to what
# links it.
function(npu_portable_intrinsics_build name)
  cmake_parse_arguments(A "" "OF" "SOURCES;LIGHT_SOURCES;INTO" ${ARGN})
  if(A_SOURCES)
    add_library(${name} OBJECT ${A_SOURCES})
    npu_portable_intrinsics_options(${name} ${A_OF} 2)
    if(A_LIGHT_SOURCES)
      add_library(${name}_light OBJECT ${A_LIGHT_SOURCES})
      npu_portable_intrinsics_options(${name}_light ${A_OF} g)
      target_sources(${name} INTERFACE $<TARGET_OBJECTS:${name}_light>)
    endif()
  else()
    add_library(${name} OBJECT ${A_LIGHT_SOURCES})
    npu_portable_intrinsics_options(${name} ${A_OF} g)
  endif()
  foreach(t ${A_INTO})
    target_link_libraries(${t} PRIVATE ${name})
  endforeach()
endfunction()

# The flags of one level's target of npu_portable_intrinsics_build.
function(npu_portable_intrinsics_options target of level)
  target_compile_definitions(${target} PRIVATE NPU_PORTABLE_INTRINSICS)
  # The library's usage (its headers and definitions); its own objects stay out.
  target_link_libraries(${target} PRIVATE ${of})
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${of},INCLUDE_DIRECTORIES>)
  # Clang notes that simde's 64-byte vectors would pass differently with AVX-512 enabled: no such
  # vector crosses a unit here (simde's functions are inline, the members take pointers).
  target_compile_options(${target} PRIVATE -Wno-psabi)
  # The instructions' integer lanes wrap; simde's plain loops compute them in signed C arithmetic,
  # which wraps only so (and the sanitizers then check nothing that the lanes define).
  target_compile_options(${target} PRIVATE -fwrapv)
  if(NOT NPU_SANITIZE)
    # simde's loops want the optimiser, or the tests wait on them.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O${level}>)
  endif()
  npu_shared_pch(${target} PORTABLE_O${level} <npu_utils/vector_intrinsics.h>)
endfunction()

# npu_add_portable_intrinsics_tests(<test exe> <gtest filter> [NAME <name>] [LEVELS <level>...])
# Runs the filtered tests of a program that links a portable second build once more at each of
# LEVELS (default avx512), on any machine, as the entry <name>@simde-<level>. A machine that runs
# avx2 itself runs those members natively under the same tests (the program's own entries), from
# the same sources: there simde-avx2 would repeat them over simde's lanes (about 13 s of CPU on the
# Zen 3) and is left out. simde-avx512 stays on every machine: one of that level may lack VNNI.
function(npu_add_portable_intrinsics_tests exe filter)
  cmake_parse_arguments(A "" "NAME" "LEVELS" ${ARGN})
  if(NOT A_NAME)
    set(A_NAME ${exe})
  endif()
  if(NOT A_LEVELS)
    set(A_LEVELS avx512)
  endif()
  list(FIND NPU_CPU_LEVELS ${NPU_MACHINE_CPU_LEVEL} machine)
  list(FIND NPU_CPU_LEVELS avx2 avx2_rank)
  foreach(level ${A_LEVELS})
    if(level STREQUAL "avx2" AND NOT machine LESS avx2_rank)
      continue()
    endif()
    npu_test_with_env(${exe} ${A_NAME}@simde-${level} FILTER ${filter} ENV NPU_CPU_LEVEL=simde-${level})
    set_property(TEST ${A_NAME}@simde-${level} PROPERTY FAIL_REGULAR_EXPRESSION "\\[==========\\] 0 tests from")
    set_property(TEST ${A_NAME}@simde-${level} APPEND PROPERTY LABELS cpu_levels)
  endforeach()
endfunction()

# The build's identity, for the build_info units: the short commit hash and a time (RFC 3339, UTC).
# The time is that of the first configure at the commit, kept in the cache: configuring an
# unchanged tree again (as scripts/run.sh does on every run) writes the same unit, so nothing is
# rebuilt or relinked.
function(npu_build_identity hash_var time_var)
  execute_process(COMMAND git rev-parse --short=9 HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT hash MATCHES "^[0-9a-f]+$")
    set(hash 000000000)
  endif()
  if(NOT "${NPU_BUILD_IDENTITY_HASH}" STREQUAL "${hash}" OR NOT NPU_BUILD_IDENTITY_TIME)
    string(TIMESTAMP time "%Y-%m-%dT%H:%M:%SZ" UTC)
    set(NPU_BUILD_IDENTITY_HASH ${hash} CACHE INTERNAL "the commit of the build's identity")
    set(NPU_BUILD_IDENTITY_TIME ${time} CACHE INTERNAL "the time of the build's identity")
  endif()
  set(${hash_var} ${hash} PARENT_SCOPE)
  set(${time_var} ${NPU_BUILD_IDENTITY_TIME} PARENT_SCOPE)
endfunction()
