// FTS5 auxiliary functions (see full_text.hpp), through the extension interface that
// sqlite3.h declares.
#include "sqlite/detail/full_text.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::sqlite {

namespace {

// A token's flag: it stands at the position of the token before it (a synonym).
constexpr int kColocatedToken = FTS5_TOKEN_COLOCATED;
// FTS5 indexes and queries at most this many bytes of a token.
constexpr int kMaxTokenBytes = 32768;

std::string_view clipped(const char* token, int bytes) {
    return {token, static_cast<std::size_t>(std::clamp(bytes, 0, kMaxTokenBytes))};
}

struct TokenList {
    std::vector<std::string> tokens;
    bool colocated = false;
};

int collect_token(void* user, int flags, const char* token, int bytes, int, int) {
    auto& list = *static_cast<TokenList*>(user);
    if (flags & kColocatedToken) list.colocated = true;
    list.tokens.emplace_back(clipped(token, bytes));
    return SQLITE_OK;
}

int tokenize_value(const Fts5ExtensionApi* api, Fts5Context* row, sqlite3_value* value, TokenList& out) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    if (!text) return SQLITE_OK;
    return api->xTokenize(row, text, sqlite3_value_bytes(value), &out, collect_token);
}

// The folded phrase of one query.
struct PhraseQuery {
    std::vector<std::string> tokens;  // the last one is the prefix
};

// A scan of one column for the phrase. `open[j]` (j >= 1) holds when the j tokens before the
// current one equal the phrase's first j tokens.
struct ColumnScan {
    const PhraseQuery* query;
    std::vector<char> open;
    bool found = false;
    bool colocated = false;
};

constexpr int kStopScan = SQLITE_DONE;

bool starts_with(std::string_view token, const std::string& prefix) {
    return token.size() >= prefix.size() && std::memcmp(token.data(), prefix.data(), prefix.size()) == 0;
}

int scan_token(void* user, int flags, const char* token, int bytes, int, int) {
    auto& scan = *static_cast<ColumnScan*>(user);
    const auto& phrase = scan.query->tokens;
    const std::string_view t = clipped(token, bytes);
    const std::size_t last = phrase.size() - 1;
    if (last == 0) {
        // One token: every indexed token counts, a synonym as well as the word it stands beside.
        if (!starts_with(t, phrase[0])) return SQLITE_OK;
        scan.found = true;
        return kStopScan;
    }
    if (flags & kColocatedToken) {
        scan.colocated = true;  // positions this scan does not model
        return kStopScan;
    }
    if (scan.open[last] && starts_with(t, phrase[last])) {
        scan.found = true;
        return kStopScan;
    }
    for (std::size_t j = last; j >= 1; --j) scan.open[j] = scan.open[j - 1] && t == phrase[j - 1];
    return SQLITE_OK;
}

void destroy_phrase_query(void* query) { delete static_cast<PhraseQuery*>(query); }

void phrase_prefix(const Fts5ExtensionApi* api, Fts5Context* row, sqlite3_context* result, int argc, sqlite3_value** argv) {
    if (argc != 1) {
        sqlite3_result_error(result, "full_text_phrase_prefix takes one phrase", -1);
        return;
    }
    auto* query = static_cast<PhraseQuery*>(api->xGetAuxdata(row, 0));
    if (!query) {
        TokenList folded;
        if (const int rc = tokenize_value(api, row, argv[0], folded); rc != SQLITE_OK) {
            sqlite3_result_error_code(result, rc);
            return;
        }
        if (folded.tokens.empty() || folded.colocated) {
            sqlite3_result_error(result, "the phrase has no tokens of its own", -1);
            return;
        }
        auto owned = std::make_unique<PhraseQuery>();
        owned->tokens = std::move(folded.tokens);
        if (const int rc = api->xSetAuxdata(row, owned.get(), destroy_phrase_query); rc != SQLITE_OK) {
            sqlite3_result_error_code(result, rc);  // SQLite has released the record
            owned.release();
            return;
        }
        query = owned.release();
    }
    ColumnScan scan{query, std::vector<char>(query->tokens.size(), 0)};
    const int columns = api->xColumnCount(row);
    for (int c = 0; c < columns && !scan.found; ++c) {
        const char* text = nullptr;
        int bytes = 0;
        if (const int rc = api->xColumnText(row, c, &text, &bytes); rc != SQLITE_OK) {
            sqlite3_result_error_code(result, rc);
            return;
        }
        if (!text || bytes <= 0) continue;
        std::fill(scan.open.begin(), scan.open.end(), 0);
        scan.open[0] = 1;
        const int rc = api->xTokenize(row, text, bytes, &scan, scan_token);
        if (scan.colocated) {
            sqlite3_result_error(result, "the column holds tokens at shared positions", -1);
            return;
        }
        if (rc != SQLITE_OK && !(rc == kStopScan && scan.found)) {
            sqlite3_result_error_code(result, rc);
            return;
        }
    }
    sqlite3_result_int(result, scan.found ? 1 : 0);
}

void token_count(const Fts5ExtensionApi* api, Fts5Context* row, sqlite3_context* result, int argc, sqlite3_value** argv) {
    if (argc != 1) {
        sqlite3_result_error(result, "full_text_token_count takes one text", -1);
        return;
    }
    TokenList tokens;
    if (const int rc = tokenize_value(api, row, argv[0], tokens); rc != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
    }
    sqlite3_result_int64(result, static_cast<sqlite3_int64>(tokens.tokens.size()));
}

}  // namespace

Status add_full_text_functions(Connection& conn) {
    // FTS5 hands out its interface through a pointer bound to its function fts5().
    fts5_api* api = nullptr;
    sqlite3_stmt* lookup = nullptr;
    if (sqlite3_prepare_v2(conn.raw(), "SELECT fts5(?1)", -1, &lookup, nullptr) != SQLITE_OK)
        return fail(conn.last_error());
    sqlite3_bind_pointer(lookup, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    const int rc = sqlite3_step(lookup);
    std::string error = rc == SQLITE_ROW ? std::string() : conn.last_error();
    sqlite3_finalize(lookup);
    if (rc != SQLITE_ROW) return fail(std::move(error));
    if (!api || api->iVersion < 2) return fail("SQLite offers no FTS5 interface of version 2");
    for (const auto& [name, function] : {std::pair{kPhrasePrefixFunction, &phrase_prefix},
                                         std::pair{kTokenCountFunction, &token_count}}) {
        if (api->xCreateFunction(api, name, nullptr, function, nullptr) != SQLITE_OK) return fail(conn.last_error());
    }
    return {};
}

}  // namespace orvi::sqlite
