# The Granite speech load fuzzer: the engine sources and the test-model writer built for libFuzzer, run
# briefly by CTest from a valid tiny model that the fuzzer writes into its corpus at start.
if(TARGET ggml::ggml)
  set(_granite_corpus ${CMAKE_BINARY_DIR}/tests/fuzz/engine_granite_load_fuzz/corpus)
  file(MAKE_DIRECTORY ${_granite_corpus})
  orvi_fuzz_target(engine_granite_load_fuzz
    SOURCES ${ORVI_ENGINE_FUZZ_SOURCES} ${CMAKE_SOURCE_DIR}/tools/gguf_writer/gguf_writer.cpp
            ${CMAKE_CURRENT_LIST_DIR}/granite_load_fuzz.cpp
    INCLUDES ${ORVI_ENGINE_FUZZ_INCLUDES}
    FROM ggml::ggml ggml::ggml-base
    LINK "-Wl,--disable-new-dtags,-rpath,$<TARGET_FILE_DIR:ggml::ggml>" -lz -lpthread
    RUN ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 GRANITE_FUZZ_SEED=${_granite_corpus}/seed.gguf
        @FUZZER@ -max_total_time=5 -max_len=65536 -rss_limit_mb=1536 -timeout=10 ${_granite_corpus}
    TIMEOUT 180)
  # A seed written at start that is over the run's -max_len stops the fuzzer, naming both.
  if(TARGET engine_granite_load_fuzz)
    set(_granite_small ${CMAKE_BINARY_DIR}/tests/fuzz/engine_granite_load_fuzz/over_max_len)
    file(MAKE_DIRECTORY ${_granite_small})
    add_test(NAME engine_fuzz_written_seed_over_max_len
             COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 GRANITE_FUZZ_SEED=${_granite_small}/seed.gguf
                     ${CMAKE_BINARY_DIR}/tests/fuzz/engine_granite_load_fuzz/engine_granite_load_fuzz
                     -runs=0 -max_len=4096 ${_granite_small})
    set_tests_properties(engine_fuzz_written_seed_over_max_len PROPERTIES TIMEOUT 60
      PASS_REGULAR_EXPRESSION "the seed [^ ]*/over_max_len/seed\\.gguf is [0-9]+ bytes, over the fuzzer's -max_len of 4096")
  endif()
endif()
