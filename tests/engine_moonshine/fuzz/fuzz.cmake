# Loader fuzzers of the Moonshine families: the engine sources built for libFuzzer, run briefly
# by CTest from a seed model of each family written by gguf-writer.
if(TARGET ggml::ggml AND TARGET gguf-writer)
  foreach(_family moonshine moonshine_streaming)
    orvi_fuzz_target(engine_${_family}_fuzz
      SOURCES ${ORVI_ENGINE_FUZZ_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/model_load_fuzz.cpp
      INCLUDES ${ORVI_ENGINE_FUZZ_INCLUDES}
      FROM ggml::ggml ggml::ggml-base
      LINK "-Wl,--disable-new-dtags,-rpath,$<TARGET_FILE_DIR:ggml::ggml>" -lz -lpthread
      RUN ${CMAKE_COMMAND} -DFUZZER=@FUZZER@ -DWRITER=$<TARGET_FILE:gguf-writer>
          -DSEEDS=${CMAKE_SOURCE_DIR}/tests/engine_${_family}/fuzz/seeds
          -DWORK=${CMAKE_BINARY_DIR}/tests/engine_${_family}_fuzz_work -DMAX_LEN=8192
          -P ${CMAKE_SOURCE_DIR}/tests/engine_core/fuzz/run_fuzz.cmake
      TIMEOUT 120)
  endforeach()
endif()
