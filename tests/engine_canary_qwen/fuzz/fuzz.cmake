# The Canary-Qwen load fuzzer: the engine sources and the test-model writer built for libFuzzer
# with the include folders and libraries of the engine's other fuzz targets, run briefly by CTest
# from a valid tiny model that the fuzzer writes into its corpus at start.
if(TARGET ggml::ggml)
  set(_canary_qwen_corpus ${CMAKE_BINARY_DIR}/tests/fuzz/engine_canary_qwen_load_fuzz/corpus)
  file(MAKE_DIRECTORY ${_canary_qwen_corpus})
  orvi_fuzz_target(engine_canary_qwen_load_fuzz
    SOURCES ${ORVI_ENGINE_FUZZ_SOURCES} ${CMAKE_SOURCE_DIR}/tools/gguf_writer/gguf_writer.cpp
            ${CMAKE_CURRENT_LIST_DIR}/canary_qwen_load_fuzz.cpp
    INCLUDES ${ORVI_ENGINE_FUZZ_INCLUDES}
    FROM ggml::ggml ggml::ggml-base
    LINK "-Wl,--disable-new-dtags,-rpath,$<TARGET_FILE_DIR:ggml::ggml>" -lz -lpthread
    RUN ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 CANARY_QWEN_FUZZ_SEED=${_canary_qwen_corpus}/seed.gguf
        @FUZZER@ -max_total_time=5 -max_len=65536 -rss_limit_mb=1536 -timeout=10 ${_canary_qwen_corpus}
    TIMEOUT 180)
endif()
