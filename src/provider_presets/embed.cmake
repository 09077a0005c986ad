# Compiles the provider presets document into the core as one raw string literal.
# The JSON file is the only copy: the generated file is rewritten only when its text changes,
# and editing the JSON re-runs the configure step.
set(ORVI_PRESETS_JSON ${CMAKE_CURRENT_LIST_DIR}/provider_presets.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORVI_PRESETS_JSON})
file(READ ${ORVI_PRESETS_JSON} ORVI_PRESETS_TEXT)
string(FIND "${ORVI_PRESETS_TEXT}" ")orvi_presets\"" ORVI_PRESETS_DELIMITER_AT)
if(NOT ORVI_PRESETS_DELIMITER_AT EQUAL -1)
  message(FATAL_ERROR "provider_presets.json contains the raw string delimiter")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/provider_presets/presets_document.inc
  CONTENT "// Generated from src/provider_presets/provider_presets.json; do not edit.\nR\"orvi_presets(@ORVI_PRESETS_TEXT@)orvi_presets\"\n"
  @ONLY)
