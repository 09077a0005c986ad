# Extra wiring of the engine core tests: the gguf-writer command they run, and the fuzzer.
if(TARGET test_engine_core AND TARGET gguf-writer)
  add_dependencies(test_engine_core gguf-writer)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz.cmake)
