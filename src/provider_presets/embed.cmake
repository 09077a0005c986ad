# The provider presets document, compiled into the core.
orvi_embed_json(${CMAKE_CURRENT_LIST_DIR}/provider_presets.json provider_presets/presets_document.inc orvi_presets)
