# The writer of the tests' tiny Whisper model as a package file, for the end-to-end runners.
if(TARGET orvi_gguf_writer AND TARGET orvi_engine)
  add_executable(orvi-tiny-model ${CMAKE_CURRENT_LIST_DIR}/tiny_model_tool.cpp)
  target_include_directories(orvi-tiny-model PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/engine)
  target_link_libraries(orvi-tiny-model PRIVATE orvi_engine orvi_gguf_writer orvi_base)
endif()
