// The text actions' prompt documents and the text helpers that agree with the front end.
#pragma once

#include "text_action_prompt/detail/text_prompt.hpp"
#include "text_action_prompt/detail/web_text.hpp"
