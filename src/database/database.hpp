// The history database orvi-typing.db and the dictionary store over it.
#pragma once

#include "database/detail/database.hpp"
#include "database/detail/dictionary_store.hpp"
#include "database/detail/history.hpp"
#include "database/detail/learning_store.hpp"
#include "database/detail/overview.hpp"
