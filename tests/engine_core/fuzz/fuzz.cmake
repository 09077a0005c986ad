# The GGUF load fuzzer: the engine sources built for libFuzzer, run briefly by CTest from a small
# seed corpus written by gguf-writer.
if(TARGET ggml::ggml AND TARGET gguf-writer)
  orvi_fuzz_target(engine_gguf_fuzz
    SOURCES ${ORVI_ENGINE_FUZZ_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/gguf_load_fuzz.cpp
    INCLUDES ${ORVI_ENGINE_FUZZ_INCLUDES}
    FROM ggml::ggml ggml::ggml-base
    LINK "-Wl,--disable-new-dtags,-rpath,$<TARGET_FILE_DIR:ggml::ggml>" -lz -lpthread
    RUN ${CMAKE_COMMAND} -DFUZZER=@FUZZER@ -DWRITER=$<TARGET_FILE:gguf-writer>
        -DSEEDS=${CMAKE_CURRENT_LIST_DIR}/seeds -DWORK=${CMAKE_BINARY_DIR}/tests/engine_gguf_fuzz_work
        -P ${CMAKE_CURRENT_LIST_DIR}/run_fuzz.cmake
    TIMEOUT 120)
  # The same run with a limit below its larger seed must stop before fuzzing, naming the seed.
  if(TARGET engine_gguf_fuzz)
    add_test(NAME engine_fuzz_seed_over_max_len
             COMMAND ${CMAKE_COMMAND} -DFUZZER=${CMAKE_BINARY_DIR}/tests/fuzz/engine_gguf_fuzz/engine_gguf_fuzz
                     -DWRITER=$<TARGET_FILE:gguf-writer> -DSEEDS=${CMAKE_CURRENT_LIST_DIR}/seeds
                     -DWORK=${CMAKE_BINARY_DIR}/tests/engine_fuzz_seed_over_max_len_work -DMAX_LEN=256
                     -P ${CMAKE_CURRENT_LIST_DIR}/run_fuzz.cmake)
    set_tests_properties(engine_fuzz_seed_over_max_len PROPERTIES TIMEOUT 60
      PASS_REGULAR_EXPRESSION "the seed small_model\\.gguf \\(from [^)]*small_model\\.json\\) is [0-9]+ bytes, over the fuzzer's -max_len of 256")
  endif()
endif()
