// Text tokenizer every family model owns: ids to text for SentencePiece pieces, byte-level BPE
// ("gpt2") and raw-bytes vocabularies, and text to ids for the latter two.
// Lifecycle: created empty with its model; filled once by load (from the tokenizer.ggml.* keys)
// or by set_vocab followed by add_special calls; read-only afterwards, when any number of
// threads may encode and decode at once. A failed load leaves the fields of the steps that
// ran filled; the family discards the model.
#pragma once

#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace transcribe {

enum class TokenizerKind : int32_t {
    SentencePiece = 0,  // tokenizer.ggml.model "unigram" or "bpe": decode only
    ByteLevelBpe = 1,   // "gpt2"
    RawBytes = 2,       // "char", and set_vocab
};

// The four special ids of set_vocab, in this order.
struct TokenizerSpecialIds {
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;
};

class GgufTokenizer {
public:
    static constexpr int32_t kTokenTypeControl = 3;

    std::string model;  // tokenizer.ggml.model as read; empty after set_vocab
    std::string pre;    // pre-tokenizer name; "qwen2" when the key is absent
    TokenizerKind kind = TokenizerKind::SentencePiece;
    std::vector<std::string> tokens;      // piece of each id
    std::vector<float> scores;            // empty or one per token
    std::vector<int32_t> token_types;     // empty or one per token
    std::unordered_map<std::string, int32_t> piece_to_id;    // lowest id of each piece
    std::unordered_map<std::string, int32_t> special_to_id;  // add_special only
    std::unordered_map<std::string, int32_t> merge_ranks;    // left 0x1F right -> first position
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

    // 0; 1 null context; 2 unsupported model name; 4 key missing, mistyped, wrong length or a
    // merge without a separating space. On a failure `why` (when given) says which key failed
    // and how, for the family's own log line.
    transcribe_status load(const gguf_context * gguf, std::string * why = nullptr);

    // Clears `out`, then fills it. 0; 1 raw bytes with an unsupported pre-tokenizer; 2 for
    // SentencePiece; 4 no merges, no tokens or a piece missing from the vocabulary.
    // Malformed UTF-8 throws std::invalid_argument (not caught here).
    transcribe_status encode(std::string_view text, std::vector<int32_t> & out) const;

    // Ids outside the vocabulary are skipped; control and special pieces are kept.
    std::string decode(const int32_t * ids, int32_t count) const;

    int32_t token_to_id(std::string_view piece) const;  // pieces first, then specials; else -1
    const std::string & id_to_piece(int32_t id) const;  // shared empty string out of range
    bool can_encode() const;
    bool is_control_token(int32_t id) const;
    void add_special(const std::string & piece, int32_t id);
    // Installs a raw-bytes vocabulary; 1 (and nothing changed) for an empty one.
    transcribe_status set_vocab(std::vector<std::string> pieces, TokenizerSpecialIds ids);

private:
    void rebuild_piece_map();
    transcribe_status encode_byte_level(std::string_view text, std::vector<int32_t> & out) const;
    transcribe_status encode_raw_bytes(std::string_view text, std::vector<int32_t> & out) const;
    std::string decode_byte_level(const int32_t * ids, int32_t count) const;
    std::string decode_sentencepiece(const int32_t * ids, int32_t count) const;
};

}  // namespace transcribe
