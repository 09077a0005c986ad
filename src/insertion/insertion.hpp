// Text insertion into the focused application: methods, key input, insert and confirm, selection, the target.
#pragma once

#include "insertion/detail/apply_text.hpp"
#include "insertion/detail/insert_result.hpp"
#include "insertion/detail/insertion_context.hpp"
#include "insertion/detail/key_dispatch.hpp"
#include "insertion/detail/post_read_status.hpp"
#include "insertion/detail/selection.hpp"
#include "insertion/detail/service.hpp"
#include "insertion/detail/target.hpp"
#include "insertion/detail/text_insert.hpp"
#include "insertion/detail/watchers.hpp"
