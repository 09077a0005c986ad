// The text actions' streamed chat-completions request and the connection prewarm.
#pragma once

#include "text_action_transport/detail/chat_transport.hpp"
#include "text_action_transport/detail/prewarm.hpp"
