// Text tokenizer: loading from GGUF keys, BPE encoding for byte-level and raw-bytes
// vocabularies, and decoding for all three kinds.
// Encoding keeps its symbols and merge queue in locals: stale candidates are dropped when
// taken rather than searched for, and the lowest rank (then the leftmost pair) merges first.
#include "tokenizer.hpp"

#include "api.hpp"
#include "gguf_kv.hpp"
#include "unicode.hpp"

#include <algorithm>
#include <queue>

namespace transcribe {
namespace {

// Joins the two sides of a merge into one key for merge_ranks, so that "a" + "bc" and "ab" + "c"
// stay different entries. load() and merge_rank() must build the key with the same byte, or no
// merge is ever found.
constexpr char kMergeSeparator = '\x1F';

// Gives id_to_piece a string that outlives the call, since it returns by reference even for an id
// outside the vocabulary.
const std::string & empty_piece() {
    static const std::string empty;
    return empty;
}

// A slice of one word and a node of a doubly linked list whose links are indices into the symbol
// vector, -1 at either end. The vector keeps its size while merging runs, so an index held in a
// queued candidate stays valid.
struct Symbol {
    std::size_t start = 0;  // position in the word
    std::size_t n = 0;      // byte length; 0 once merged into its left neighbour
    int32_t prev = -1;
    int32_t next = -1;
};

// A possible merge as it looked when queued. The symbols may change before it is taken, so text
// and size record what the pair held then, for merge_symbols to compare against.
struct MergeCandidate {
    int32_t left = -1;
    int32_t right = -1;
    std::string text;
    int32_t rank = 0;
    std::size_t size = 0;
};

// std::priority_queue puts the greatest element on top, so the comparison is reversed: the lowest
// rank comes out first, and of equal ranks the one with the smaller left index.
struct LaterCandidate {
    bool operator()(const MergeCandidate & a, const MergeCandidate & b) const {
        if (a.rank != b.rank) return a.rank > b.rank;
        return a.left > b.left;
    }
};

using MergeQueue = std::priority_queue<MergeCandidate, std::vector<MergeCandidate>, LaterCandidate>;

// The rank of joining two symbol texts, or false when they may not join.
using RankOf = bool (*)(const GgufTokenizer &, std::string_view left, std::string_view right, int32_t & rank);

// The rank is the position of the pair in the merges list, so earlier entries merge first. A pair
// that is not listed may not join, even when the joined text is itself a token.
bool merge_rank(const GgufTokenizer & tok, std::string_view left, std::string_view right, int32_t & rank) {
    std::string key;
    key.reserve(left.size() + 1 + right.size());
    key.append(left).push_back(kMergeSeparator);
    key.append(right);
    const auto it = tok.merge_ranks.find(key);
    if (it == tok.merge_ranks.end()) return false;
    rank = it->second;
    return true;
}

// Works without a merges list: two symbols may join only when their joined bytes are a token, and
// that token's id is the rank. If "ab" has id 300 and "bc" has id 280, "abc" first becomes "a" +
// "bc".
bool piece_rank(const GgufTokenizer & tok, std::string_view left, std::string_view right, int32_t & rank) {
    std::string joined;
    joined.reserve(left.size() + right.size());
    joined.append(left).append(right);
    const auto it = tok.piece_to_id.find(joined);
    if (it == tok.piece_to_id.end()) return false;
    rank = it->second;
    return true;
}

// Queues the pair if rank_of allows it. An index of -1 is accepted and ignored, so merge_symbols
// can pass the prev and next links at the ends of the chain unchecked.
void offer(const GgufTokenizer & tok, std::string_view word, const std::vector<Symbol> & symbols, int32_t left,
           int32_t right, RankOf rank_of, MergeQueue & queue) {
    if (left < 0 || right < 0) return;
    const Symbol & l = symbols[left];
    const Symbol & r = symbols[right];
    const std::string_view lt = word.substr(l.start, l.n);
    const std::string_view rt = word.substr(r.start, r.n);
    int32_t rank = 0;
    if (!rank_of(tok, lt, rt, rank)) return;
    MergeCandidate c;
    c.left = left;
    c.right = right;
    c.text.reserve(lt.size() + rt.size());
    c.text.append(lt).append(rt);
    c.rank = rank;
    c.size = c.text.size();
    queue.push(std::move(c));
}

// Runs the merge loop over `symbols` (already cut and linked) of one word.
void merge_symbols(const GgufTokenizer & tok, std::string_view word, std::vector<Symbol> & symbols, RankOf rank_of) {
    MergeQueue queue;
    // Seeds the queue with each adjacent pair. Counting from 1 keeps i - 1 in range and makes a
    // word of zero or one symbol fall straight through.
    for (std::size_t i = 1; i < symbols.size(); ++i) {
        offer(tok, word, symbols, static_cast<int32_t>(i - 1), static_cast<int32_t>(i), rank_of, queue);
    }
    while (!queue.empty()) {
        // Copied, because pop() destroys the element that top() refers to.
        const MergeCandidate c = queue.top();
        queue.pop();
        Symbol & l = symbols[c.left];
        Symbol & r = symbols[c.right];
        // Drops stale candidates. With "abc" cut into three, merging b and c first makes symbol b
        // two bytes long and c empty: the queued pair (a, b) of size 2 now measures 3 and is
        // skipped, while the pair (a, bc) was offered afresh after that merge.
        if (l.n == 0 || r.n == 0 || l.n + r.n != c.size) continue;
        if (word.substr(l.start, l.n) != std::string_view(c.text).substr(0, l.n) ||
            word.substr(r.start, r.n) != std::string_view(c.text).substr(l.n)) {
            continue;
        }
        // The two slices are adjacent in the word, so lengthening the left one covers both without
        // copying text. Length 0 marks the right one dead, which invalidates the candidates that
        // still name it.
        l.n += r.n;
        r.n = 0;
        l.next = r.next;
        // The right neighbour must point back at the surviving symbol, or its own later merges
        // would offer a pair with the dead one.
        if (l.next != -1) symbols[l.next].prev = c.left;
        // Only the pairs touching the grown symbol are new; the others are already queued or were
        // refused.
        offer(tok, word, symbols, l.prev, c.left, rank_of, queue);
        offer(tok, word, symbols, c.left, l.next, rank_of, queue);
    }
}

// Appends the id of each live symbol along the chain; a symbol that is no piece goes to
// `fallback`, which appends ids or returns false to stop.
template <typename Fallback>
bool emit_word(const GgufTokenizer & tok, const std::string & word, const std::vector<Symbol> & symbols,
               std::vector<int32_t> & out, Fallback fallback) {
    // Index 0 is a valid head of the chain because the first symbol has no left neighbour to be
    // merged into.
    for (int32_t i = symbols.empty() ? -1 : 0; i != -1; i = symbols[i].next) {
        const Symbol & s = symbols[i];
        if (s.n == 0) continue;
        const std::string piece = word.substr(s.start, s.n);
        if (const auto it = tok.piece_to_id.find(piece); it != tok.piece_to_id.end()) {
            out.push_back(it->second);
        } else if (!fallback(piece)) {
            return false;
        }
    }
    return true;
}

// Length of the UTF-8 character at pos by its first byte, clipped to the text.
std::size_t char_length(std::string_view text, std::size_t pos) {
    // pos must be below text.size(), as the byte there is read. Clipping covers a character cut
    // off at the end: a three-byte lead in the last position gives length 1, so callers never step
    // past the text.
    return std::min(unicode::utf8_sequence_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
}

// For three symbols the prev links become -1, 0, 1 and the next links 1, 2, -1. It must run before
// merge_symbols and emit_word, which both follow these links.
void link_symbols(std::vector<Symbol> & symbols) {
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        symbols[i].prev = static_cast<int32_t>(i) - 1;
        symbols[i].next = i + 1 < symbols.size() ? static_cast<int32_t>(i + 1) : -1;
    }
}

// Returns 0 to 15 for a digit in either case, -1 for other characters.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// emplace keeps the first entry, so a piece listed twice maps to its lowest id: "a", "b", "a"
// gives "a" id 0. Decoding still works for the later id, since it reads tokens directly. Must be
// called whenever tokens is replaced.
void GgufTokenizer::rebuild_piece_map() {
    piece_to_id.clear();
    piece_to_id.reserve(tokens.size() * 2);
    for (std::size_t i = 0; i < tokens.size(); ++i) piece_to_id.emplace(tokens[i], static_cast<int32_t>(i));
}

// Fills the members step by step and returns at the first problem, with the reason in `why` unless
// that is null. A failed load can therefore leave some members already replaced. The tokens come
// before the per-token arrays because their count is what those are checked against.
transcribe_status GgufTokenizer::load(const gguf_context * gguf, std::string * why) {
    auto fail = [why](transcribe_status status, std::string reason) {
        if (why != nullptr) *why = std::move(reason);
        return status;
    };
    if (gguf == nullptr) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "no GGUF context");

    if (kv_find_string(gguf, "tokenizer.ggml.model", model) != KV_FOUND)
        return fail(TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.model is missing or not a string");
    // Both of these names share one decoder. Neither can be encoded: encode_byte_level answers
    // NOT_IMPLEMENTED for a model other than "gpt2".
    if (model == "unigram" || model == "bpe") {
        kind = TokenizerKind::SentencePiece;
    } else if (model == "gpt2") {
        kind = TokenizerKind::ByteLevelBpe;
    } else if (model == "char") {
        kind = TokenizerKind::RawBytes;
    } else {
        return fail(TRANSCRIBE_ERR_NOT_IMPLEMENTED,
                    "tokenizer.ggml.model \"" + model + "\" is none of unigram, bpe, gpt2 and char");
    }

    pre.clear();
    const int pre_found = kv_find_string(gguf, "tokenizer.ggml.pre", pre);
    if (pre_found == KV_ABSENT) pre = "qwen2";
    if (pre_found == KV_WRONG_TYPE) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.pre is not a string");

    if (kv_get_string_array(gguf, "tokenizer.ggml.tokens", tokens) != KV_FOUND || tokens.empty()) {
        return fail(TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.tokens is missing, not an array of strings or empty");
    }
    // Special pieces belong to the previous vocabulary, so add_special has to be called after
    // load, not before.
    special_to_id.clear();
    rebuild_piece_map();

    // An absent array is fine, but one that is present must have exactly one entry per token,
    // since these arrays are indexed by token id.
    const auto per_token = [&](const char * key, int found, size_t size, const char * what) -> transcribe_status {
        if (found == KV_ABSENT || (found == KV_FOUND && size == tokens.size())) return TRANSCRIBE_OK;
        return fail(TRANSCRIBE_ERR_GGUF_LOAD, std::string(key) + " is not " + what + " for each of the " +
                                                  std::to_string(tokens.size()) + " tokens");
    };
    const int scores_found = kv_get_f32_array(gguf, "tokenizer.ggml.scores", scores);
    // Without this, values from an earlier load would remain when the new file has no such array.
    if (scores_found == KV_ABSENT) scores.clear();
    ORVI_ENGINE_TRY(per_token("tokenizer.ggml.scores", scores_found, scores.size(), "one FLOAT32"));
    const int types_found = kv_get_i32_array(gguf, "tokenizer.ggml.token_type", token_types);
    if (types_found == KV_ABSENT) token_types.clear();
    ORVI_ENGINE_TRY(per_token("tokenizer.ggml.token_type", types_found, token_types.size(), "one INT32"));

    merge_ranks.clear();
    std::vector<std::string> merges;
    const int merges_found = kv_get_string_array(gguf, "tokenizer.ggml.merges", merges);
    if (merges_found == KV_WRONG_TYPE)
        return fail(TRANSCRIBE_ERR_GGUF_LOAD, "tokenizer.ggml.merges is not an array of strings");
    if (merges_found == KV_FOUND) {
        merge_ranks.reserve(merges.size() * 2);
        for (std::size_t j = 0; j < merges.size(); ++j) {
            const std::string & m = merges[j];
            // The search starts at index 1, so the left side is never empty and may itself begin
            // with a space. "th e" splits at index 2 into "th" and "e"; a one-character entry
            // cannot hold a pair and is refused.
            const std::size_t space = m.size() >= 2 ? m.find(' ', 1) : std::string::npos;
            if (space == std::string::npos) {
                engine_log(LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", j, m.c_str());
                return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                            "tokenizer.ggml.merges entry " + std::to_string(j) + " has no space separator");
            }
            std::string key = m.substr(0, space);
            key.push_back(kMergeSeparator);
            key.append(m, space + 1, std::string::npos);
            // The entry's index becomes its rank. For a pair listed twice the first, lower rank
            // stays.
            merge_ranks.emplace(std::move(key), static_cast<int32_t>(j));
        }
    }

    const struct {
        const char * key;
        int32_t * field;
    } ids[] = {
        {"tokenizer.ggml.unknown_token_id", &unknown_id},
        {"tokenizer.ggml.bos_token_id", &bos_id},
        {"tokenizer.ggml.eos_token_id", &eos_id},
        {"tokenizer.ggml.blank_token_id", &blank_id},
    };
    // A missing id does not fail the load; only a value of the wrong type does.
    for (const auto & id : ids) {
        if (kv_find_int(gguf, id.key, *id.field) == KV_WRONG_TYPE)
            return fail(TRANSCRIBE_ERR_GGUF_LOAD, std::string(id.key) + " is neither UINT32 nor INT32");
    }
    return TRANSCRIBE_OK;
}

// Replaces the contents of `out`. On a failure partway through, ids of the text before the failing
// piece can remain there, so the status must be checked before the ids are used.
transcribe_status GgufTokenizer::encode(std::string_view text, std::vector<int32_t> & out) const {
    out.clear();
    if (kind == TokenizerKind::RawBytes) return encode_raw_bytes(text, out);
    return encode_byte_level(text, out);
}

transcribe_status GgufTokenizer::encode_byte_level(std::string_view text, std::vector<int32_t> & out) const {
    if (model != "gpt2") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    // Checked before the empty-text case, so a vocabulary that cannot encode is reported even for
    // empty input.
    if (merge_ranks.empty()) {
        engine_log(LOG_ERROR,
                   "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (text.empty()) return TRANSCRIBE_OK;

    std::vector<std::string> words;
    // Each word is merged on its own, so no token ever spans two words. The choice of splitter
    // therefore changes the ids, not just the speed.
    if (pre == "gpt2") {
        words = unicode::pretokenize_gpt2(text);
    } else if (pre == "granite") {
        words = unicode::pretokenize_granite(text);
    } else {
        if (!pre.empty() && pre != "qwen2") {
            engine_log(LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                       pre.c_str());
        }
        words = unicode::pretokenize_qwen2(text);
    }
    out.reserve(words.size() * 2);

    std::vector<Symbol> symbols;
    symbols.reserve(64);
    for (const std::string & word : words) {
        symbols.clear();
        // Starts from whole UTF-8 characters rather than bytes: "hé" gives the slices (0, 1) and
        // (1, 2).
        for (std::size_t pos = 0; pos < word.size();) {
            const std::size_t len = char_length(word, pos);
            symbols.push_back({pos, len, -1, -1});
            pos += len;
        }
        link_symbols(symbols);
        merge_symbols(*this, word, symbols, merge_rank);
        // The merges list may produce text that is no token. Such a piece is written as its single
        // characters: if "a b" is a merge but "ab" is not in the vocabulary, the ids of "a" and
        // "b" are appended. A character without an id ends the encoding.
        const bool complete = emit_word(*this, word, symbols, out, [&](const std::string & piece) {
            for (std::size_t pos = 0; pos < piece.size();) {
                const std::size_t len = char_length(piece, pos);
                const std::string ch = piece.substr(pos, len);
                const auto it = piece_to_id.find(ch);
                if (it == piece_to_id.end()) {
                    engine_log(LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")", ch.c_str());
                    return false;
                }
                out.push_back(it->second);
                pos += len;
            }
            return true;
        });
        if (!complete) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

transcribe_status GgufTokenizer::encode_raw_bytes(std::string_view text, std::vector<int32_t> & out) const {
    if (tokens.empty()) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (text.empty()) return TRANSCRIBE_OK;
    // An empty name is what set_vocab leaves behind, so vocabularies installed that way pass.
    if (!pre.empty() && pre != "gpt2") {
        engine_log(LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab", pre.c_str());
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const std::vector<std::string> words = unicode::pretokenize_raw(text);
    out.reserve(words.size() * 2);
    std::vector<Symbol> symbols;
    symbols.reserve(64);
    for (const std::string & word : words) {
        // Here each byte is a symbol of its own, even inside a multi-byte character; piece_rank
        // then joins bytes wherever the result is a token.
        symbols.assign(word.size(), Symbol{});
        for (std::size_t i = 0; i < word.size(); ++i) symbols[i] = {i, 1, -1, -1};
        link_symbols(symbols);
        merge_symbols(*this, word, symbols, piece_rank);
        const bool complete = emit_word(*this, word, symbols, out, [&](const std::string & piece) {
            for (char byte : piece) {
                const auto it = piece_to_id.find(std::string(1, byte));
                if (it == piece_to_id.end()) {
                    engine_log(LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab", static_cast<unsigned char>(byte));
                    return false;
                }
                out.push_back(it->second);
            }
            return true;
        });
        if (!complete) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}

// Null ids or a count of zero or less give an empty string. Raw-bytes pieces already hold the
// output bytes, so that kind leaves the switch and simply concatenates them.
std::string GgufTokenizer::decode(const int32_t * ids, int32_t count) const {
    if (ids == nullptr || count <= 0) return {};
    switch (kind) {
    case TokenizerKind::ByteLevelBpe: return decode_byte_level(ids, count);
    case TokenizerKind::SentencePiece: return decode_sentencepiece(ids, count);
    case TokenizerKind::RawBytes: break;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(count) * 2);
    for (int32_t i = 0; i < count; ++i) text += id_to_piece(ids[i]);
    return text;
}

// Turns each character of a piece back into the byte it stands for. One UTF-8 character of the
// text may be spread over several tokens, so decoding ids one at a time can yield incomplete
// characters where decoding them together does not.
std::string GgufTokenizer::decode_byte_level(const int32_t * ids, int32_t count) const {
    std::string text;
    text.reserve(static_cast<std::size_t>(count) * 2);
    for (int32_t i = 0; i < count; ++i) {
        const std::string & piece = id_to_piece(ids[i]);
        for (std::size_t pos = 0; pos < piece.size();) {
            const std::size_t len = char_length(piece, pos);
            const std::string_view ch(piece.data() + pos, len);
            const int byte = unicode::byte_of_piece_char(ch);
            if (byte >= 0) {
                text.push_back(static_cast<char>(byte));
            } else {
                // A character that stands for no byte is kept as it is.
                text.append(ch);
            }
            pos += len;
        }
    }
    return text;
}

std::string GgufTokenizer::decode_sentencepiece(const int32_t * ids, int32_t count) const {
    static constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581
    std::string text;
    text.reserve(static_cast<std::size_t>(count) * 4);
    for (int32_t i = 0; i < count; ++i) {
        const std::string & piece = id_to_piece(ids[i]);
        // A piece such as "<0x0A>" denotes one raw byte: the digits 0 and 10 give 0 * 16 + 10 =
        // 10, a newline. The size test comes first so that the fixed positions exist. If either
        // digit is not hexadecimal, the piece is copied as ordinary text below.
        if (piece.size() == 6 && piece.compare(0, 3, "<0x") == 0 && piece[5] == '>') {
            const int hi = hex_digit(piece[3]);
            const int lo = hex_digit(piece[4]);
            if (hi >= 0 && lo >= 0) {
                text.push_back(static_cast<char>(hi * 16 + lo));
                continue;
            }
        }
        for (std::size_t pos = 0; pos < piece.size();) {
            // compare() limits itself to what is left of the piece, so a shorter tail just fails
            // to match. A mark at the start of the first piece also becomes a space; nothing is
            // trimmed here.
            if (piece.compare(pos, kWordMark.size(), kWordMark) == 0) {
                text.push_back(' ');
                pos += kWordMark.size();
            } else {
                text.push_back(piece[pos++]);
            }
        }
    }
    return text;
}

// The vocabulary wins over pieces registered with add_special; -1 means neither has it.
int32_t GgufTokenizer::token_to_id(std::string_view piece) const {
    const std::string key(piece);
    if (const auto it = piece_to_id.find(key); it != piece_to_id.end()) return it->second;
    if (const auto it = special_to_id.find(key); it != special_to_id.end()) return it->second;
    return -1;
}

// An id out of range gives an empty piece, so the decoders add nothing for it. The reference
// points into tokens and must not be kept across a load or set_vocab.
const std::string & GgufTokenizer::id_to_piece(int32_t id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= tokens.size()) return empty_piece();
    return tokens[static_cast<std::size_t>(id)];
}

// Matches the vocabulary checks at the top of the two encoders: byte-level needs merges, raw bytes
// needs only tokens.
bool GgufTokenizer::can_encode() const {
    return (model == "gpt2" && !merge_ranks.empty()) || (kind == TokenizerKind::RawBytes && !tokens.empty());
}

// When the file had no token types the array is empty, and the answer is false for every id.
bool GgufTokenizer::is_control_token(int32_t id) const {
    return id >= 0 && static_cast<std::size_t>(id) < token_types.size() &&
           token_types[static_cast<std::size_t>(id)] == kTokenTypeControl;
}

// Unlike the piece map, a repeated piece takes the newest id. decode does not consult this map.
void GgufTokenizer::add_special(const std::string & piece, int32_t id) { special_to_id[piece] = id; }

// Installs a raw-bytes vocabulary without a GGUF file. An empty list is refused before anything
// changes; otherwise all state of an earlier load is replaced, including special pieces. No merges
// are needed, because piece_rank works from the tokens alone.
transcribe_status GgufTokenizer::set_vocab(std::vector<std::string> pieces, TokenizerSpecialIds ids) {
    if (pieces.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    tokens = std::move(pieces);
    rebuild_piece_map();
    kind = TokenizerKind::RawBytes;
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merge_ranks.clear();
    special_to_id.clear();
    unknown_id = ids.unknown_id;
    bos_id = ids.bos_id;
    eos_id = ids.eos_id;
    blank_id = ids.blank_id;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
