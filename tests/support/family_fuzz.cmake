# The load fuzzer of one speech-model family: the engine sources and the family-independent
# fuzz body, run briefly by CTest on the family's seed corpus (gguf-writer specs in SEEDS).
# orvi_family_fuzz_target(<name> <seeds folder>)
function(orvi_family_fuzz_target name seeds)
  if(NOT TARGET ggml::ggml OR NOT TARGET gguf-writer)
    return()
  endif()
  orvi_fuzz_target(${name}
    SOURCES ${ORVI_ENGINE_FUZZ_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/family_load_fuzz.cpp
    INCLUDES ${ORVI_ENGINE_FUZZ_INCLUDES}
    FROM ggml::ggml ggml::ggml-base
    LINK "-Wl,--disable-new-dtags,-rpath,$<TARGET_FILE_DIR:ggml::ggml>" -lz -lpthread
    RUN ${CMAKE_COMMAND} -DFUZZER=@FUZZER@ -DWRITER=$<TARGET_FILE:gguf-writer> -DSEEDS=${seeds}
        -DWORK=${CMAKE_BINARY_DIR}/tests/${name}_work -DSECONDS=5 -DMAX_LEN=32768 -DTIMEOUT=20
        -P ${CMAKE_SOURCE_DIR}/tests/engine_core/fuzz/run_fuzz.cmake
    TIMEOUT 180)
endfunction()
