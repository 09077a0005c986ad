# libFuzzer targets, built with clang-14 and ASan/UBSan inside the build graph (one object a
# source, so they compile in parallel and again only when a source changes; the rest of the
# build may use another compiler). CTest runs each briefly.
#
# orvi_fuzz_target(<name> SOURCES <file>... [INCLUDES <dir>...] [FROM <target>...]
#                  [LINK <file or flag>...] [RUN <command>...] [TIMEOUT <s>])
# FROM: (imported) targets whose include folders and link libraries the target takes. RUN: the
# test command, with the placeholder @FUZZER@ for the built binary; without it the binary runs
# for 5 seconds on a corpus folder of its own. A source compiled with the same flags for several
# targets (the engine's sources for each family's load fuzzer) is compiled once and shared. A
# source in the global property ORVI_FUZZ_UNOPTIMISED compiles at -O0, with the same checks.
find_program(ORVI_CLANGXX NAMES clang++-14)

# The include folders of every load fuzzer of the speech engine: with the same flags, the
# engine's objects are compiled once for all of them.
set(ORVI_ENGINE_FUZZ_INCLUDES ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/engine/include
    ${CMAKE_SOURCE_DIR}/tools/gguf_writer ${CMAKE_SOURCE_DIR}/tests)

function(orvi_fuzz_target name)
  cmake_parse_arguments(F "" "TIMEOUT" "SOURCES;INCLUDES;FROM;LINK;RUN" ${ARGN})
  if(NOT ORVI_CLANGXX)
    return()
  endif()
  set(bin ${CMAKE_BINARY_DIR}/tests/fuzz/${name}/${name})
  set(warn -Wall -Wextra)
  if(ORVI_WERROR)
    list(APPEND warn -Werror)
  endif()
  set(flags -std=c++20 -O1 -gline-tables-only ${warn} -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
            -DBOOST_ASIO_NO_DEPRECATED -DBOOST_BEAST_USE_STD_STRING_VIEW)
  foreach(dir ${F_INCLUDES})
    list(APPEND flags -I${dir})
  endforeach()
  set(libs)
  foreach(from ${F_FROM})
    list(APPEND flags "$<$<BOOL:$<TARGET_PROPERTY:${from},INTERFACE_INCLUDE_DIRECTORIES>>:-I$<JOIN:$<TARGET_PROPERTY:${from},INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>>")
    get_target_property(type ${from} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND libs "$<TARGET_PROPERTY:${from},INTERFACE_LINK_LIBRARIES>")
    else()
      list(APPEND libs "$<TARGET_FILE:${from}>")
    endif()
  endforeach()
  string(SHA1 flags_key "${flags}")
  string(SUBSTRING ${flags_key} 0 12 flags_key)
  set(obj_dir ${CMAKE_BINARY_DIR}/tests/fuzz/objs/${flags_key})
  get_property(made GLOBAL PROPERTY ORVI_FUZZ_OBJECTS)
  get_property(unoptimised GLOBAL PROPERTY ORVI_FUZZ_UNOPTIMISED)
  set(objs)
  foreach(src ${F_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" rel ${rel})
    set(obj ${obj_dir}/${rel}.o)
    if(NOT obj IN_LIST made)
      set(src_flags ${flags})
      if(src IN_LIST unoptimised)
        list(APPEND src_flags -O0)
      endif()
      add_custom_command(
        OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${obj_dir}
        COMMAND ${ORVI_LAUNCHER} ${ORVI_CLANGXX} ${src_flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
        DEPENDS ${src}
        DEPFILE ${obj}.d
        COMMAND_EXPAND_LISTS
        COMMENT "Compiling ${rel} for the fuzz targets")
      list(APPEND made ${obj})
    endif()
    list(APPEND objs ${obj})
  endforeach()
  set_property(GLOBAL PROPERTY ORVI_FUZZ_OBJECTS ${made})
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${ORVI_CLANGXX} -fsanitize=fuzzer,address,undefined ${objs} ${libs} ${F_LINK} -o ${bin}
    DEPENDS ${objs}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the fuzz target ${name}")
  add_custom_target(${name} ALL DEPENDS ${bin})
  if(F_RUN)
    string(REPLACE "@FUZZER@" "${bin}" run "${F_RUN}")
  else()
    set(run ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 ${bin} -max_total_time=5 -max_len=65536
            -rss_limit_mb=1024 ${CMAKE_BINARY_DIR}/tests/fuzz/${name}/corpus)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz/${name}/corpus)
  endif()
  add_test(NAME ${name} COMMAND ${run})
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 240)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${F_TIMEOUT})
endfunction()
