// Full-text helpers of a connection: two FTS5 auxiliary functions that read a row, or a text,
// through the FTS5 table's own tokenizer, so that their folding (case, diacritics, separators)
// is exactly the one of the table's index and of its MATCH queries.
//
//   full_text_phrase_prefix(<table>, phrase)
//       1 when one column of the row holds the tokens of `phrase` at consecutive positions, the
//       last one only as a prefix (the test FTS5 itself makes for the query term "phrase"*), else
//       0. Fails when the phrase gives no tokens of its own.
//   full_text_token_count(<table>, text)
//       The number of tokens the table's tokenizer makes of `text`.
#pragma once

#include "base/result.hpp"
#include "sqlite/detail/sqlite.hpp"

namespace orvi::sqlite {

inline constexpr const char* kPhrasePrefixFunction = "full_text_phrase_prefix";
inline constexpr const char* kTokenCountFunction = "full_text_token_count";

// Registers both functions on the connection (SQLite built with FTS5 2 or later).
Status add_full_text_functions(Connection& conn);

}  // namespace orvi::sqlite
