// The dictionary helpers the history calls, and the application of a review.
#pragma once

#include "dictionary/detail/dictionary.hpp"
#include "dictionary/detail/review_apply.hpp"
