// The thin SQLite connection layer and its full-text search helpers.
#pragma once

#include "sqlite/detail/full_text.hpp"
#include "sqlite/detail/sqlite.hpp"
