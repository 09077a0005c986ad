# Compiles a JSON document into the core as one raw string literal. The JSON file is the only
# copy (the front end reads the same file): the generated file is rewritten only when its text
# changes, and editing the JSON re-runs the configure step.
function(orvi_embed_json json_file generated_name delimiter)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json_file})
  file(READ ${json_file} ORVI_JSON_TEXT)
  string(FIND "${ORVI_JSON_TEXT}" ")${delimiter}\"" ORVI_JSON_DELIMITER_AT)
  if(NOT ORVI_JSON_DELIMITER_AT EQUAL -1)
    message(FATAL_ERROR "${json_file} contains the raw string delimiter")
  endif()
  file(RELATIVE_PATH ORVI_JSON_SOURCE ${PROJECT_SOURCE_DIR} ${json_file})
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/${generated_name}
    CONTENT "// Generated from ${ORVI_JSON_SOURCE}; do not edit.\nR\"${delimiter}(${ORVI_JSON_TEXT})${delimiter}\"\n"
    @ONLY)
endfunction()
