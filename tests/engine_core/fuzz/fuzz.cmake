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
endif()
