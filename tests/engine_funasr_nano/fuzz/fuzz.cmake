# The FunASR-Nano load fuzzer: the engine sources and the test-model writer built for libFuzzer,
# run briefly by CTest from a valid tiny model that the fuzzer writes into its corpus at start.
if(TARGET ggml::ggml)
  set(_funasr_corpus ${CMAKE_BINARY_DIR}/tests/fuzz/engine_funasr_nano_load_fuzz/corpus)
  file(MAKE_DIRECTORY ${_funasr_corpus})
  orvi_fuzz_target(engine_funasr_nano_load_fuzz
    SOURCES ${ORVI_ENGINE_FUZZ_SOURCES} ${CMAKE_SOURCE_DIR}/tools/gguf_writer/gguf_writer.cpp
            ${CMAKE_CURRENT_LIST_DIR}/funasr_nano_load_fuzz.cpp
    INCLUDES ${ORVI_ENGINE_FUZZ_INCLUDES}
    FROM ggml::ggml ggml::ggml-base
    LINK "-Wl,--disable-new-dtags,-rpath,$<TARGET_FILE_DIR:ggml::ggml>" -lz -lpthread
    RUN ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 FUNASR_NANO_FUZZ_SEED=${_funasr_corpus}/seed.gguf
        @FUZZER@ -max_total_time=8 -max_len=65536 -rss_limit_mb=1536 -timeout=10 ${_funasr_corpus}
    TIMEOUT 180)
endif()
