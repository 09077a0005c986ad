# Build speed: compiler cache, linker and precompiled headers. None of it changes what is built
# or checked; each part is used only where this machine has it.

# ccache, with paths taken relative to the source folder so that a clone in another folder hits
# the same cache entries. Off with -DORVI_CCACHE=OFF.
option(ORVI_CCACHE "Use ccache when it is installed" ON)
find_program(ORVI_CCACHE_PROGRAM ccache)
if(ORVI_CCACHE AND ORVI_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(ORVI_LAUNCHER env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_PCH_EXTSUM=1
                    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                    ${ORVI_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${ORVI_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ORVI_LAUNCHER})
endif()

# Debug information: "full" (-g) or "lines" (-g1: line tables and function names, which is all a
# sanitizer's stack trace needs; smaller objects that compile and link faster). The test command
# builds with "lines".
set(ORVI_DEBUG_INFO full CACHE STRING "Debug information of a debug build: full or lines")
set_property(CACHE ORVI_DEBUG_INFO PROPERTY STRINGS full lines)
if(ORVI_DEBUG_INFO STREQUAL "lines")
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_C_FLAGS_DEBUG "${CMAKE_C_FLAGS_DEBUG}")
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_DEBUG "${CMAKE_CXX_FLAGS_DEBUG}")
elseif(NOT ORVI_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "ORVI_DEBUG_INFO is full or lines, not ${ORVI_DEBUG_INFO}")
endif()

# The cores this build may use: those the process may run on (a job pinned to a few cores counts
# those), else the machine's.
execute_process(COMMAND nproc OUTPUT_VARIABLE ORVI_CORES OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE nproc_rc ERROR_QUIET)
if(NOT nproc_rc EQUAL 0 OR NOT ORVI_CORES MATCHES "^[1-9][0-9]*$")
  cmake_host_system_information(RESULT ORVI_CORES QUERY NUMBER_OF_LOGICAL_CORES)
endif()

# GCC collects the garbage of its own memory whenever its heap has doubled from 128 MB: a tenth
# of the compile time of the heavy translation units (the sanitized test batches). Where every
# core has 6 GB of memory, it waits for 1 GB and a fivefold growth, which takes up to two thirds
# more memory (4 GB at most seen); the code is the same. The first configuration of a build
# folder decides, so that a later one (run by a build on other cores) compiles nothing anew.
if(NOT DEFINED ORVI_LAZY_GCC_GC)
  cmake_host_system_information(RESULT memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR memory_mb_per_core "${memory_mb} / ${ORVI_CORES}")
  set(lazy OFF)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND memory_mb_per_core GREATER_EQUAL 6000)
    set(lazy ON)
  endif()
  set(ORVI_LAZY_GCC_GC ${lazy} CACHE BOOL "GCC collects its garbage from 1 GB on and at a fivefold growth")
endif()
if(ORVI_LAZY_GCC_GC)
  add_compile_options(--param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576)
endif()

# A fast linker: mold, else lld.
include(CheckLinkerFlag)
foreach(linker mold lld)
  find_program(ORVI_LD_${linker} ld.${linker})
  if(ORVI_LD_${linker})
    check_linker_flag(CXX -fuse-ld=${linker} ORVI_HAS_LD_${linker})
    if(ORVI_HAS_LD_${linker})
      add_link_options(-fuse-ld=${linker})
      break()
    endif()
  endif()
endforeach()

# Precompiled headers: the standard library and the heavy third-party headers nearly every
# translation unit of the core includes (JSON, fmt, Boost.Asio). One header is compiled once and
# reused by every core library; the test programs share a second one with GoogleTest added.
option(ORVI_PCH "Use precompiled headers" ON)
set(ORVI_CORE_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility> <variant>
  <vector>
  <nlohmann/json.hpp> <fmt/format.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

function(orvi_pch_target name)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/pch/${name}.cpp
       CONTENT "// The translation unit that builds the precompiled header ${name}.\n")
  add_library(${name} STATIC ${CMAKE_BINARY_DIR}/generated/pch/${name}.cpp)
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt Boost::boost ${ARGN})
  target_precompile_headers(${name} PRIVATE ${ORVI_CORE_PCH_HEADERS})
endfunction()

# With ccache, the checksum file ccache hashes in place of a precompiled header (the header
# holds the folder it was built in). It is remade whenever the header is, before any user of it
# compiles (`orvi_reuse_pch`).
function(orvi_pch_checksum name)
  if(NOT ORVI_LAUNCHER)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  get_directory_property(options COMPILE_OPTIONS)
  get_directory_property(definitions COMPILE_DEFINITIONS)
  foreach(d ${definitions})
    list(APPEND flags -D${d})
  endforeach()
  list(APPEND flags ${options} -std=c++20)
  string(REPLACE ";" "|" flags "${flags}")
  add_custom_command(
    OUTPUT ${dir}/cmake_pch.hxx.gch.sum
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER} "-DFLAGS=${flags}" -DHEADER=${dir}/cmake_pch.hxx
            -DOUT=${dir}/cmake_pch.hxx.gch.sum -P ${CMAKE_SOURCE_DIR}/cmake/pch_sum.cmake
    DEPENDS ${dir}/cmake_pch.hxx.gch ${CMAKE_SOURCE_DIR}/cmake/pch_sum.cmake
    COMMENT "Checksum of the precompiled header ${name}"
    VERBATIM)
  add_custom_target(${name}_checksum DEPENDS ${dir}/cmake_pch.hxx.gch.sum)
endfunction()

# `target` compiles with the precompiled header of `pch`.
function(orvi_reuse_pch target pch)
  target_precompile_headers(${target} REUSE_FROM ${pch})
  if(TARGET ${pch}_checksum)
    add_dependencies(${target} ${pch}_checksum)
  endif()
endfunction()

if(ORVI_PCH)
  orvi_pch_target(orvi_pch_core)
  orvi_pch_checksum(orvi_pch_core)
endif()

function(orvi_use_core_pch target)
  if(ORVI_PCH)
    orvi_reuse_pch(${target} orvi_pch_core)
  endif()
endfunction()

# Unity builds: a target's sources compile as a few translation units that each include a batch
# of them, so the inline code of the headers is compiled (and instrumented) once per batch
# rather than once per source. A batch includes its sources by their path under an include
# folder of the target, so the batch files read the same in every clone (and hit the same cache
# entries). A source with SKIP_UNITY_BUILD_INCLUSION set compiles on its own. Off with
# -DORVI_UNITY=OFF.
option(ORVI_UNITY "Compile each target's sources in batches" ON)
set(ORVI_UNITY_BATCH 16 CACHE STRING "Sources per batch of a unity build")

# orvi_unity(<target> <include folder>): batches the target's .cpp sources below the folder.
function(orvi_unity target root)
  if(NOT ORVI_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(members)
  foreach(src ${sources})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${source_dir})
    get_source_file_property(alone ${abs} SKIP_UNITY_BUILD_INCLUSION)
    file(RELATIVE_PATH rel ${root} ${abs})
    if(abs MATCHES "\\.cpp$" AND NOT alone AND NOT rel MATCHES "^\\.\\./")
      list(APPEND members ${rel})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  list(SORT members)
  # As many batches as the batch size asks for, their sizes evened out.
  math(EXPR n_batches "(${count} + ${ORVI_UNITY_BATCH} - 1) / ${ORVI_UNITY_BATCH}")
  math(EXPR last_batch "${n_batches} - 1")
  math(EXPR last "${count} - 1")
  set(dir ${CMAKE_BINARY_DIR}/generated/unity/${target})
  set(batches)
  foreach(b RANGE ${last_batch})
    set(content "// One batch of the sources of ${target}.\n")
    foreach(i RANGE ${last})
      math(EXPR owner "${i} * ${n_batches} / ${count}")
      if(owner EQUAL b)
        list(GET members ${i} member)
        string(APPEND content "#include \"${member}\"\n")
        set_source_files_properties(${root}/${member} PROPERTIES HEADER_FILE_ONLY ON)
      endif()
    endforeach()
    file(CONFIGURE OUTPUT ${dir}/batch_${b}.cpp CONTENT "${content}" @ONLY)
    list(APPEND batches ${dir}/batch_${b}.cpp)
  endforeach()
  # GCC takes a source included by a batch for a header and warns where its types use the
  # anonymous namespace, which is right for a source.
  set_source_files_properties(${batches} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  target_sources(${target} PRIVATE ${batches})
  set_property(TARGET ${target} PROPERTY ORVI_UNITY_BATCHES ${batches})
endfunction()
