# The text-action prompt defaults, compiled into the core.
orvi_embed_json(${CMAKE_CURRENT_LIST_DIR}/action_prompt_defaults.json settings_state/action_prompts_document.inc orvi_prompts)
