# The Opus archive reader's fuzz target.
orvi_fuzz_target(fuzz_audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/opus_archive_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/audio/pipeline/encode.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/src
  FROM PkgConfig::OPUS PkgConfig::OGG)
