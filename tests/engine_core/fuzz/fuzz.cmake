# The GGUF load fuzzer: built with clang-14's libFuzzer and ASan/UBSan from the engine sources
# directly (the rest of the build may use another compiler), run briefly by CTest from a small
# seed corpus written by gguf-writer.
find_program(ORVI_CLANGXX NAMES clang++-14)
if(ORVI_CLANGXX AND TARGET ggml::ggml AND TARGET gguf-writer)
  file(GLOB_RECURSE _engine_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/engine/*.cpp)
  set(_fuzz_src ${CMAKE_CURRENT_LIST_DIR}/gguf_load_fuzz.cpp)
  set(_fuzz_bin ${CMAKE_BINARY_DIR}/tests/gguf_load_fuzzer)
  set(_fuzz_obj_dir ${CMAKE_BINARY_DIR}/tests/gguf_load_fuzzer_objs)
  set(_fuzz_flags -std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                  -I${CMAKE_SOURCE_DIR}/engine -I${CMAKE_SOURCE_DIR}/engine/include
                  "-I$<JOIN:$<TARGET_PROPERTY:ggml::ggml,INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>")
  # One object per source, so that the build compiles them in parallel.
  set(_fuzz_objs)
  foreach(_src ${_engine_sources} ${_fuzz_src})
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_src})
    string(REPLACE "/" "_" _rel ${_rel})
    set(_obj ${_fuzz_obj_dir}/${_rel}.o)
    add_custom_command(
      OUTPUT ${_obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_fuzz_obj_dir}
      COMMAND ${ORVI_CLANGXX} ${_fuzz_flags} -MD -MF ${_obj}.d -c ${_src} -o ${_obj}
      DEPENDS ${_src}
      DEPFILE ${_obj}.d
      COMMAND_EXPAND_LISTS
      COMMENT "Compiling ${_rel} for the GGUF load fuzzer")
    list(APPEND _fuzz_objs ${_obj})
  endforeach()
  add_custom_command(
    OUTPUT ${_fuzz_bin}
    COMMAND ${ORVI_CLANGXX} -fsanitize=fuzzer,address,undefined ${_fuzz_objs}
            $<TARGET_FILE:ggml::ggml> $<TARGET_FILE:ggml::ggml-base>
            "-Wl,--disable-new-dtags,-rpath,$<TARGET_FILE_DIR:ggml::ggml>" -lz -lpthread -o ${_fuzz_bin}
    DEPENDS ${_fuzz_objs}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the GGUF load fuzzer")
  add_custom_target(engine_gguf_fuzz ALL DEPENDS ${_fuzz_bin})
  add_test(NAME engine_gguf_fuzz
           COMMAND ${CMAKE_COMMAND} -DFUZZER=${_fuzz_bin} -DWRITER=$<TARGET_FILE:gguf-writer>
                   -DSEEDS=${CMAKE_CURRENT_LIST_DIR}/seeds -DWORK=${CMAKE_BINARY_DIR}/tests/engine_gguf_fuzz_work
                   -P ${CMAKE_CURRENT_LIST_DIR}/run_fuzz.cmake)
  set_tests_properties(engine_gguf_fuzz PROPERTIES TIMEOUT 120)
endif()
