# The two prompt documents of the text actions, compiled into the core (the front end reads the
# action defaults from the same file).
orvi_embed_json(${CMAKE_CURRENT_LIST_DIR}/action_defaults.json text_action_prompt/action_defaults.inc orvi_prompts)
orvi_embed_json(${CMAKE_CURRENT_LIST_DIR}/prompt_material.json text_action_prompt/prompt_material.inc orvi_material)
