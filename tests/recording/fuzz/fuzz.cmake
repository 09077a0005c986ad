# The import decoder's fuzz target, seeded with a few small files of each route (run.sh).
orvi_fuzz_target(fuzz_recording
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_decode_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/audio/decode.cpp
          ${CMAKE_SOURCE_DIR}/src/audio/wav.cpp ${CMAKE_SOURCE_DIR}/src/base/json.cpp
          ${CMAKE_SOURCE_DIR}/src/base/json_read.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/src
  FROM PkgConfig::OPUS PkgConfig::OGG PkgConfig::FFMPEG nlohmann_json::nlohmann_json fmt::fmt
  RUN bash ${CMAKE_CURRENT_LIST_DIR}/run.sh @FUZZER@ ${CMAKE_BINARY_DIR}/tests/fuzz/fuzz_recording 5)
