// Text tokenizer: loading from model files made by the test-model writer, BPE
// merge order, raw-bytes vocabularies, decoding of the three kinds, and two references:
// SentencePiece decoding against python3-sentencepiece on a model trained by spm_train, and
// byte-level BPE encoding against a textbook GPT-2 BPE in Python.
#include <gtest/gtest.h>

#include <gguf.h>

#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api.hpp"
#include "gguf_writer.hpp"
#include "support/engine_log.hpp"
#include "support/python_oracle.hpp"
#include "tokenizer.hpp"
#include "unicode.hpp"

using transcribe::GgufTokenizer;
using transcribe::TokenizerKind;

namespace {

using Metadata = gguf_writer::GgufBuilder;

// The metadata written to a model file by the test-model writer and opened as the engine does.
class ModelFile {
public:
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    // With no_alloc set, the file is opened without loading tensor data.
    explicit ModelFile(const Metadata & metadata) {
        EXPECT_TRUE(metadata.write(dir_.file("model.gguf").string()));
        gguf_init_params params{};
        params.no_alloc = true;
        ctx_ = gguf_init_from_file(dir_.file("model.gguf").c_str(), params);
        EXPECT_NE(ctx_, nullptr);
    }
    // The context is freed in the destructor body, before the member dir_ is destroyed.
    ~ModelFile() { gguf_free(ctx_); }
    // A copy would hold the same context pointer and free it a second time.
    ModelFile(const ModelFile &) = delete;
    ModelFile & operator=(const ModelFile &) = delete;
    const gguf_context * get() const { return ctx_; }

private:
    orvi::testing::TempDir dir_;
    gguf_context * ctx_ = nullptr;
};

// The context is freed and its directory object destroyed on return, so what the tests read from
// tok afterwards cannot depend on the open file.
transcribe_status load(GgufTokenizer & tok, const Metadata & metadata) {
    ModelFile file(metadata);
    return tok.load(file.get());
}

const std::string G = "\xC4\xA0";  // U+0120, the byte-level space

void gpt2_metadata(Metadata & m, const std::vector<std::string> & tokens, const std::vector<std::string> & merges) {
    m.set_string("tokenizer.ggml.model", "gpt2").set_string_array("tokenizer.ggml.tokens", tokens);
    // Without merges the key is left out rather than written as an empty array; the test of a
    // tokenizer without merges relies on this.
    if (!merges.empty()) m.set_string_array("tokenizer.ggml.merges", merges);
}

// A byte-level BPE tokenizer loaded from a model file, with an optional extra key setter.
transcribe_status load_gpt2(GgufTokenizer & tok, const std::vector<std::string> & tokens,
                            const std::vector<std::string> & merges, const std::string & pre = "") {
    Metadata m;
    gpt2_metadata(m, tokens, merges);
    if (!pre.empty()) m.set_string("tokenizer.ggml.pre", pre);
    return load(tok, m);
}

// Turns ids into pieces so that expectations can be written as text and do not depend on the
// vocabulary order.
std::vector<std::string> pieces_of(const GgufTokenizer & tok, const std::vector<int32_t> & ids) {
    std::vector<std::string> out;
    for (int32_t id : ids) out.push_back(tok.id_to_piece(id));
    return out;
}

// Reads two digits per byte, so "c4a0" gives the bytes C4 A0. A last unpaired digit is ignored,
// and a pair that does not start with a hex digit makes std::stoi throw.
std::string hex_decode(const std::string & hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex_encode(const std::string & bytes) {
    static const char * digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a plain char may be negative for bytes from 0x80 up, and the
    // shifted value would then index before the digits.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

TEST(TokenizerLoad, RefusesBadMetadata) {
    const std::vector<std::string> toks = {"a", "b", "ab"};
    // Gives a valid base. Most cases then set one key again or add one, so that key alone accounts
    // for the refusal.
    const auto gpt2 = [&](Metadata & m) { gpt2_metadata(m, toks, {}); };
    const struct {
        const char * name;
        std::function<void(Metadata &)> fill;
        transcribe_status status;
    } cases[] = {
        {"model absent", [&](Metadata & m) { m.set_string_array("tokenizer.ggml.tokens", toks); }, TRANSCRIBE_ERR_GGUF_LOAD},
        {"model not a string", [&](Metadata & m) { gpt2(m); m.set_u32("tokenizer.ggml.model", 1); }, TRANSCRIBE_ERR_GGUF_LOAD},
        {"unknown model", [&](Metadata & m) { gpt2(m); m.set_string("tokenizer.ggml.model", "wordpiece"); }, TRANSCRIBE_ERR_NOT_IMPLEMENTED},
        {"pre not a string", [&](Metadata & m) { gpt2(m); m.set_u32("tokenizer.ggml.pre", 2); }, TRANSCRIBE_ERR_GGUF_LOAD},
        {"tokens absent", [&](Metadata & m) { m.set_string("tokenizer.ggml.model", "gpt2"); }, TRANSCRIBE_ERR_GGUF_LOAD},
        {"tokens empty", [&](Metadata & m) { gpt2(m); m.set_string_array("tokenizer.ggml.tokens", {}); }, TRANSCRIBE_ERR_GGUF_LOAD},
        {"tokens of ints", [&](Metadata & m) { gpt2(m); m.set_i32_array("tokenizer.ggml.tokens", {1, 2}); }, TRANSCRIBE_ERR_GGUF_LOAD},
        {"scores too short", [&](Metadata & m) { gpt2(m); m.set_f32_array("tokenizer.ggml.scores", {0.0f, 1.0f}); }, TRANSCRIBE_ERR_GGUF_LOAD},
        {"scores of ints", [&](Metadata & m) { gpt2(m); m.set_i32_array("tokenizer.ggml.scores", {0, 1, 2}); }, TRANSCRIBE_ERR_GGUF_LOAD},
        {"types too long", [&](Metadata & m) { gpt2(m); m.set_i32_array("tokenizer.ggml.token_type", {1, 1, 1, 1}); }, TRANSCRIBE_ERR_GGUF_LOAD},
        {"types of floats", [&](Metadata & m) { gpt2(m); m.set_f32_array("tokenizer.ggml.token_type", {1, 1, 1}); }, TRANSCRIBE_ERR_GGUF_LOAD},
        {"merges of ints", [&](Metadata & m) { gpt2(m); m.set_i32_array("tokenizer.ggml.merges", {1}); }, TRANSCRIBE_ERR_GGUF_LOAD},
        {"bos as float", [&](Metadata & m) { gpt2(m); m.set_f32("tokenizer.ggml.bos_token_id", 1.0f); }, TRANSCRIBE_ERR_GGUF_LOAD},
        {"blank as string", [&](Metadata & m) { gpt2(m); m.set_string("tokenizer.ggml.blank_token_id", "1"); }, TRANSCRIBE_ERR_GGUF_LOAD},
    };
    // Each case gets new metadata and a new tokenizer, so nothing set by one case reaches the
    // next.
    for (const auto & c : cases) {
        Metadata m;
        c.fill(m);
        GgufTokenizer tok;
        EXPECT_EQ(load(tok, m), c.status) << c.name;
    }
    GgufTokenizer tok;
    EXPECT_EQ(tok.load(nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(TokenizerLoad, MergeStringsNeedASpaceAfterTheFirstByte) {
    // The bad string goes second, after the valid "a b", which is why the message names merge 1.
    // In " ab" the only space is the first byte, so there would be no left half.
    for (const char * bad : {" ab", "ab", "a", ""}) {
        orvi::testing::EngineLogCapture log;
        GgufTokenizer tok;
        EXPECT_EQ(load_gpt2(tok, {"a", "b"}, {"a b", bad}), TRANSCRIBE_ERR_GGUF_LOAD) << bad;
        // ASSERT stops the test here, because the next lines index the first entry.
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].first, transcribe::LOG_ERROR);
        EXPECT_EQ(log.entries()[0].second, std::string("tokenizer.load: merge 1 has no space separator: \"") + bad + "\"");
    }
}

TEST(TokenizerLoad, FillsFieldsFromMetadata) {
    GgufTokenizer tok;
    Metadata m;
    m.set_string("tokenizer.ggml.model", "unigram")
        .set_string_array("tokenizer.ggml.tokens", {"<unk>", "<s>", "x", "x", "\xE2\x96\x81hi"})
        .set_f32_array("tokenizer.ggml.scores", {0, 0, -1, -2, -3})
        .set_i32_array("tokenizer.ggml.token_type", {2, 3, 1, 1, 1})
        .set_string_array("tokenizer.ggml.merges", {"a b c", "x y", "x y", "p  q"})
        .set_u32("tokenizer.ggml.unknown_token_id", 0)
        .set_i32("tokenizer.ggml.bos_token_id", 1)
        .set_u32("tokenizer.ggml.eos_token_id", 0xFFFFFFFFu);
    // Added before the load, to show below that loading drops special pieces registered earlier.
    tok.add_special("<stale>", 9);
    ASSERT_EQ(load(tok, m), TRANSCRIBE_OK);
    EXPECT_EQ(tok.kind, TokenizerKind::SentencePiece);
    EXPECT_EQ(tok.model, "unigram");
    EXPECT_EQ(tok.pre, "qwen2");  // absent key
    EXPECT_EQ(tok.tokens.size(), 5u);
    EXPECT_EQ(tok.scores.size(), 5u);
    EXPECT_EQ(tok.token_to_id("x"), 2);  // a repeated piece keeps its lower id
    EXPECT_EQ(tok.token_to_id("<stale>"), -1);  // load clears the special pieces
    // The key joins both halves with the byte 0x1F. The split is at the first space after the
    // first byte, so "a b c" gives "a" and "b c". The literal is broken after \x1F because the b
    // would otherwise be read as a hex digit.
    EXPECT_EQ(tok.merge_ranks.at(std::string("a\x1F" "b c")), 0);
    EXPECT_EQ(tok.merge_ranks.at(std::string("x\x1Fy")), 1);  // first position wins
    // The rank is the position in the array, and the repeated "x y" still takes up position 2. Of
    // the two spaces in "p  q", the second stays in the right half.
    EXPECT_EQ(tok.merge_ranks.at(std::string("p\x1F q")), 3);
    EXPECT_EQ(tok.unknown_id, 0);
    EXPECT_EQ(tok.bos_id, 1);
    EXPECT_EQ(tok.eos_id, -1);  // UINT32 taken bit for bit
    EXPECT_EQ(tok.blank_id, -1);  // absent: unchanged
    // Only type 3 counts as control: id 1 has it, while id 0 has type 2. Ids 5 and -1 lie outside
    // the five tokens and answer false.
    EXPECT_TRUE(tok.is_control_token(1));
    EXPECT_FALSE(tok.is_control_token(0));
    EXPECT_FALSE(tok.is_control_token(5));
    EXPECT_FALSE(tok.is_control_token(-1));
    EXPECT_FALSE(tok.can_encode());
    // Starts non-empty to show that encode clears the output even when it refuses.
    std::vector<int32_t> ids = {7};
    EXPECT_EQ(tok.encode("hi", ids), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(ids.empty());

    GgufTokenizer bpe;
    ASSERT_EQ(load_gpt2(bpe, {"a"}, {}, "gpt2"), TRANSCRIBE_OK);
    EXPECT_EQ(bpe.kind, TokenizerKind::ByteLevelBpe);
    EXPECT_EQ(bpe.pre, "gpt2");
    EXPECT_TRUE(bpe.scores.empty());
    EXPECT_FALSE(bpe.is_control_token(0));  // no token types at all
}

TEST(TokenizerEncode, MergesLowestRankThenLeftmostFirst) {
    // In "abc" both "a b" and "b c" could merge. With "b c" listed first, "bc" forms and "a" stays
    // alone; with the order swapped the result is "ab", "c". In "aaa" both pairs have the same
    // rank, so the left one merges and the last "a" remains.
    const struct {
        std::vector<std::string> tokens;
        std::vector<std::string> merges;
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {{"a", "aa"}, {"a a"}, "aaa", {"aa", "a"}},
        {{"a", "b", "c", "bc", "ab"}, {"b c", "a b"}, "abc", {"a", "bc"}},
        {{"a", "b", "c", "bc", "ab"}, {"a b", "b c"}, "abc", {"ab", "c"}},
        {{"h", "e", "l", "o", G, G + "h", "he", "ll", "llo", "hello", G + "hello"},
         {"h e", "l l", "ll o", "he llo", G + " hello"}, "hello hello", {"hello", G + "hello"}},
        // a piece the merges build but the vocabulary lacks falls back per character
        {{"a", "b"}, {"a b"}, "ab", {"a", "b"}},
    };
    for (const auto & c : cases) {
        GgufTokenizer tok;
        ASSERT_EQ(load_gpt2(tok, c.tokens, c.merges), TRANSCRIBE_OK);
        EXPECT_TRUE(tok.can_encode());
        std::vector<int32_t> ids;
        ASSERT_EQ(tok.encode(c.text, ids), TRANSCRIBE_OK) << c.text;
        EXPECT_EQ(pieces_of(tok, ids), c.pieces) << c.text;
        // Decoding must give the text back in every case, including the one where the merged piece
        // is not in the vocabulary.
        EXPECT_EQ(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), c.text);
    }
}

TEST(TokenizerEncode, ByteLevelFailuresAndWarnings) {
    {
        orvi::testing::EngineLogCapture log;
        GgufTokenizer tok;
        // Missing merges do not fail the load; the error comes only when encode is called.
        ASSERT_EQ(load_gpt2(tok, {"a"}, {}), TRANSCRIBE_OK);
        std::vector<int32_t> ids;
        EXPECT_EQ(tok.encode("a", ids), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_FALSE(tok.can_encode());
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].second,
                  "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
    }
    {
        orvi::testing::EngineLogCapture log;
        GgufTokenizer tok;
        ASSERT_EQ(load_gpt2(tok, {"a", "b", "ab", G}, {"a b"}, "llama-bpe"), TRANSCRIBE_OK);
        std::vector<int32_t> ids;
        // Two identical calls show that the warning is repeated for each call and that the ids of
        // the first call do not pile up in the second.
        for (int call = 0; call < 2; ++call) {
            ASSERT_EQ(tok.encode("ab ab", ids), TRANSCRIBE_OK);
            // The space stays a piece of its own because no merge joins it to "a".
            EXPECT_EQ(pieces_of(tok, ids), (std::vector<std::string>{"ab", G, "ab"}));
        }
        EXPECT_EQ(tok.encode("", ids), TRANSCRIBE_OK);
        EXPECT_TRUE(ids.empty());
        ASSERT_EQ(log.entries().size(), 2u);  // once per non-empty call
        EXPECT_EQ(log.entries()[1].first, transcribe::LOG_WARN);
        EXPECT_EQ(log.entries()[1].second, "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2");

        // Clearing the log lets the next check count only the entries of the failing call: the
        // fallback warning at index 0 and the error at index 1.
        log.clear();
        EXPECT_EQ(tok.encode("abc", ids), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_EQ(pieces_of(tok, ids), (std::vector<std::string>{"ab"}));  // ids so far stay
        ASSERT_EQ(log.entries().size(), 2u);
        EXPECT_EQ(log.entries()[1].second, "tokenizer.encode: byte-fallback piece not in vocab (\"c\")");
        // 0x80 is a continuation byte with no lead byte, so the text is not valid UTF-8. This is
        // reported by an exception, unlike a missing piece, which gives a status.
        EXPECT_THROW(tok.encode("a\x80", ids), std::invalid_argument);
    }
}

TEST(TokenizerEncode, RawBytesMergeByIdAndPreTokenizerRule) {
    GgufTokenizer tok;
    // The refused call must leave the tokenizer as it was, which the next checks confirm through
    // can_encode and the status of encode.
    EXPECT_EQ(tok.set_vocab({}, {}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(tok.can_encode());
    std::vector<int32_t> ids;
    EXPECT_EQ(tok.encode("a", ids), TRANSCRIBE_ERR_NOT_IMPLEMENTED);  // still the empty SentencePiece kind

    // There is no merge list here; the id of the merged piece serves as its rank, so the order of
    // this vocabulary decides the result. The checks below show that the second special id is bos
    // and the fourth is blank.
    ASSERT_EQ(tok.set_vocab({"a", "b", "c", " ", "bc", "ab", " a"}, {0, 1, 2, 3}), TRANSCRIBE_OK);
    EXPECT_EQ(tok.kind, TokenizerKind::RawBytes);
    EXPECT_EQ(tok.bos_id, 1);
    EXPECT_EQ(tok.blank_id, 3);
    EXPECT_TRUE(tok.can_encode());
    ASSERT_EQ(tok.encode("abc abc", ids), TRANSCRIBE_OK);
    // "bc" (id 4) merges before "ab" (id 5); " a" (id 6) after nothing better
    EXPECT_EQ(pieces_of(tok, ids), (std::vector<std::string>{"a", "bc", " a", "bc"}));
    EXPECT_EQ(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), "abc abc");

    orvi::testing::EngineLogCapture log;
    // The vocabulary has no "d", and raw-bytes encoding has no other piece for a missing single
    // byte, so the call fails and names the byte in hex.
    EXPECT_EQ(tok.encode("abd", ids), TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].second, "tokenizer.encode: byte 0x64 not in vocab");

    // A "char" model file keeps its pre-tokenizer name: only "gpt2" or none can encode.
    GgufTokenizer chars;
    Metadata char_model;
    char_model.set_string("tokenizer.ggml.model", "char").set_string_array("tokenizer.ggml.tokens", {"a"});
    ASSERT_EQ(load(chars, char_model), TRANSCRIBE_OK);
    EXPECT_EQ(chars.pre, "qwen2");
    EXPECT_EQ(chars.encode("", ids), TRANSCRIBE_OK);
    log.clear();
    EXPECT_EQ(chars.encode("a", ids), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].second, "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab");
}

TEST(TokenizerDecode, ThreeKinds) {
    GgufTokenizer sp;
    Metadata sp_model;
    // A byte piece needs a lower-case x and two hex digits of either case: "<0x41>" gives "A" and
    // "<0x0a>" a newline, while "<0X41>" and "<0xG1>" stay as text. Every word mark becomes a
    // space, also inside a piece.
    sp_model.set_string("tokenizer.ggml.model", "bpe")
        .set_string_array("tokenizer.ggml.tokens", {"<0x41>", "<0X41>", "<0xG1>", "\xE2\x96\x81hi", "<0x0a>",
                                                   "a\xE2\x96\x81\xE2\x96\x81" "b", "<s>"});
    ASSERT_EQ(load(sp, sp_model), TRANSCRIBE_OK);
    // There are seven pieces, so in the last case -1, 7 and 1000 are out of range; they are
    // skipped without an error and only id 3 adds text.
    const struct {
        std::vector<int32_t> ids;
        std::string text;
    } sp_cases[] = {
        {{0}, "A"}, {{1}, "<0X41>"}, {{2}, "<0xG1>"}, {{3, 3}, " hi hi"}, {{4}, "\n"}, {{5}, "a  b"},
        {{6, 3}, "<s> hi"}, {{-1, 3, 7, 1000}, " hi"},
    };
    for (const auto & c : sp_cases) EXPECT_EQ(sp.decode(c.ids.data(), static_cast<int32_t>(c.ids.size())), c.text);
    // A null pointer with a positive count, and a valid pointer with a zero count, both decode to
    // nothing.
    EXPECT_EQ(sp.decode(nullptr, 3), "");
    const int32_t one = 0;
    EXPECT_EQ(sp.decode(&one, 0), "");

    GgufTokenizer bl;
    // The pieces are written in the byte-level alphabet, in which one character stands for one
    // byte, so the two-byte U+00E9 decodes to the single byte 0xE9.
    ASSERT_EQ(load_gpt2(bl, {G + "hi", "\xE2\x82\xAC", "\xC4", "<|end|>", "\xC3\xA9"}, {"h i"}), TRANSCRIBE_OK);
    const struct {
        std::vector<int32_t> ids;
        std::string text;
    } bl_cases[] = {
        {{0}, " hi"},
        {{1}, "\xE2\x82\xAC"},   // U+20AC is outside the byte map: copied
        {{2}, "\xC4"},           // a truncated character: copied
        {{3}, "<|end|>"},        // special pieces are not dropped
        {{4}, "\xE9"},           // U+00E9 stands for the byte 0xE9
    };
    for (const auto & c : bl_cases) EXPECT_EQ(bl.decode(c.ids.data(), static_cast<int32_t>(c.ids.size())), c.text);
}

TEST(TokenizerLookup, PiecesSpecialsAndVocabulary) {
    GgufTokenizer tok;
    ASSERT_EQ(tok.set_vocab({"a", "<x>"}, {}), TRANSCRIBE_OK);
    // This name is also an ordinary piece with id 1, which sets up the precedence check below.
    tok.add_special("<x>", 7);
    tok.add_special("<lang:de>", 8);
    // Registering the same name again replaces the id, so the lookup gives 9 and not 8.
    tok.add_special("<lang:de>", 9);
    EXPECT_EQ(tok.token_to_id("<x>"), 1);  // the ordinary piece wins
    EXPECT_EQ(tok.token_to_id("<lang:de>"), 9);
    EXPECT_EQ(tok.token_to_id("<none>"), -1);
    EXPECT_EQ(tok.id_to_piece(0), "a");
    // Compares addresses, not text: id_to_piece returns a reference, and ids below 0 and at the
    // vocabulary size must refer to the same object.
    EXPECT_EQ(&tok.id_to_piece(-1), &tok.id_to_piece(2));  // one shared empty string
    EXPECT_EQ(tok.id_to_piece(2), "");
    // The refused call must change nothing: the two pieces and the special pieces remain, and none
    // of the ids of 5 is taken over.
    EXPECT_EQ(tok.set_vocab({}, {5, 5, 5, 5}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tok.tokens.size(), 2u);
    EXPECT_EQ(tok.token_to_id("<lang:de>"), 9);
    EXPECT_EQ(tok.unknown_id, -1);
}

TEST(TokenizerOracle, SentencePieceDecodingMatchesPythonSentencepiece) {
    orvi::testing::TempDir dir;
    // The script writes its files into dir; if it fails, its log becomes the failure message.
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "tokenizer_oracle.py",
                                          {"sentencepiece", dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    // pieces.txt: "<hex piece> <type>" per id; cases.txt: "<ids...> | <hex text>" per line
    std::vector<std::string> pieces;
    std::vector<int32_t> types;
    std::istringstream pin(orvi::testing::read_file(dir.file("pieces.txt")));
    for (std::string hex; pin >> hex;) {
        int32_t type = 0;
        pin >> type;
        // The stream skips white space and cannot read an empty field, so "-" stands for an empty
        // piece and keeps the ids in step with the lines.
        pieces.push_back(hex_decode(hex == "-" ? "" : hex));
        types.push_back(type);
    }
    // Guards against a short or empty oracle file, with which the checks below would pass without
    // testing much.
    ASSERT_GT(pieces.size(), 100u);
    Metadata m;
    m.set_string("tokenizer.ggml.model", "unigram")
        .set_string_array("tokenizer.ggml.tokens", pieces)
        .set_i32_array("tokenizer.ggml.token_type", types);
    GgufTokenizer tok;
    ASSERT_EQ(load(tok, m), TRANSCRIBE_OK);

    std::istringstream cin(orvi::testing::read_file(dir.file("cases.txt")));
    int cases = 0;
    for (std::string line; std::getline(cin, line);) {
        std::istringstream fields(line);
        std::vector<int32_t> ids;
        std::string word;
        while (fields >> word && word != "|") ids.push_back(std::stoi(word));
        std::string hex;
        fields >> hex;
        const std::string expected = hex_decode(hex);
        // SentencePiece drops the leading space its word mark makes; the engine keeps it.
        std::string got = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
        // rfind with position 0 tests only for a prefix. The space is removed just when the first
        // piece starts with the word mark; otherwise a leading space would be a real difference.
        if (!ids.empty() && tok.id_to_piece(ids[0]).rfind("\xE2\x96\x81", 0) == 0) {
            ASSERT_EQ(got.substr(0, 1), " ") << line;
            got.erase(0, 1);
        }
        // Comparing hex keeps failure messages readable for any bytes. It needs lower-case digits
        // on both sides, as hex_encode writes them.
        EXPECT_EQ(hex_encode(got), hex) << line;
        ++cases;
    }
    EXPECT_GE(cases, 50);
    // The control flag is checked for every id of the trained model, against the type that the
    // oracle wrote.
    for (std::size_t id = 0; id < types.size(); ++id) {
        EXPECT_EQ(tok.is_control_token(static_cast<int32_t>(id)), types[id] == 3) << id;
    }
}

TEST(TokenizerOracle, ByteLevelEncodingMatchesTextbookBpe) {
    orvi::testing::TempDir dir;
    ASSERT_TRUE(orvi::testing::run_python(dir, orvi::testing::test_source_dir() / "tokenizer_oracle.py",
                                          {"bpe", dir.path().string()}))
        << orvi::testing::oracle_log(dir);
    // Each line is hex, so pieces that contain spaces or newline bytes survive the split into
    // lines. A decoded merge line is the plain "left right" string that the loader expects.
    auto read_lines = [&](const char * name) {
        std::vector<std::string> lines;
        std::istringstream in(orvi::testing::read_file(dir.file(name)));
        for (std::string line; std::getline(in, line);) lines.push_back(hex_decode(line));
        return lines;
    };
    const std::vector<std::string> vocab = read_lines("vocab.txt");
    const std::vector<std::string> merges = read_lines("merges.txt");
    ASSERT_GT(merges.size(), 50u);
    // Vocabulary and merges are shared; only the pre-tokenizer name and its case file change, so a
    // failure in one round points to that splitting rule.
    for (const char * pre : {"gpt2", "qwen2", "granite"}) {
        SCOPED_TRACE(pre);
        GgufTokenizer tok;
        ASSERT_EQ(load_gpt2(tok, vocab, merges, pre), TRANSCRIBE_OK);
        std::istringstream cin(orvi::testing::read_file(dir.file(std::string("cases_") + pre + ".txt")));
        int cases = 0;
        for (std::string line; std::getline(cin, line);) {
            std::istringstream fields(line);
            std::string hex;
            fields >> hex;
            std::vector<int32_t> expected;
            // A line holds the text in hex and then its ids; reading stops at the end of the line.
            for (int32_t id; fields >> id;) expected.push_back(id);
            const std::string text = hex_decode(hex);
            std::vector<int32_t> ids;
            ASSERT_EQ(tok.encode(text, ids), TRANSCRIBE_OK) << text;
            EXPECT_EQ(ids, expected) << text;
            EXPECT_EQ(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), text);
            ++cases;
        }
        // Makes sure that each rule was tested on enough text, since a missing or empty case file
        // would skip the loop.
        EXPECT_GE(cases, 100);
    }
}

TEST(TokenizerRobustness, ArbitraryBytesAndIds) {
    // Text from outside (prompts, dictionary terms) may be any bytes: encode either answers a
    // status or throws invalid_argument, and valid text decodes back to itself.
    GgufTokenizer bpe;
    std::vector<std::string> vocab;
    // With a piece for each of the 256 bytes, the per-character fallback always finds one, so
    // encoding valid text has no reason to fail.
    for (int b = 0; b < 256; ++b) vocab.push_back(transcribe::unicode::byte_level_text(static_cast<unsigned char>(b)));
    vocab.push_back("\xC3\xA4" "b");
    vocab.push_back(G + "a");
    ASSERT_EQ(load_gpt2(bpe, vocab, {"\xC3\xA4 b", G + " a"}), TRANSCRIBE_OK);
    GgufTokenizer raw;
    std::vector<std::string> bytes;
    // Byte 0 is left out; the pool below does not contain it, so no text needs it.
    for (int b = 1; b < 256; ++b) bytes.push_back(std::string(1, static_cast<char>(b)));
    bytes.push_back("ab");
    ASSERT_EQ(raw.set_vocab(bytes, {}), TRANSCRIBE_OK);

    // A fixed seed repeats the same texts in each run, so a failure can be reproduced.
    std::mt19937 rng(99);
    // Holds the parts of valid characters (C3 A4, E2 82 AC, F0 9F 98 80) next to bytes that break
    // the rules: FF never occurs in UTF-8, C1 81 is an overlong "A", ED A0 starts a surrogate and
    // F4 90 starts a value above 10FFFF.
    const unsigned char pool[] = {'a', 'b', ' ', '\'', '\n', '1', 0xC3, 0xA4, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98,
                                  0x80, 0xF4, 0x90, 0xFF, 0xC1, 0x81, 0xED, 0xA0};
    int valid = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text(rng() % 24, '\0');
        for (char & c : text) c = static_cast<char>(pool[rng() % std::size(pool)]);
        bool well_formed = true;
        try {
            // The converter may return values above 0x10FFFF without throwing, so the limit is
            // checked here. One bad code point makes the whole text ill-formed, as &= never turns
            // false back to true.
            for (std::uint32_t cp : transcribe::unicode::utf8_to_codepoints(text)) well_formed &= cp <= 0x10FFFF;
        } catch (const std::invalid_argument &) {
            well_formed = false;
        }
        for (GgufTokenizer * tok : {&bpe, &raw}) {
            std::vector<int32_t> ids;
            try {
                ASSERT_EQ(tok->encode(text, ids), TRANSCRIBE_OK) << hex_encode(text);
            } catch (const std::invalid_argument &) {
                // Throwing is allowed only for ill-formed text. The check after the try covers the
                // other direction, so ill-formed text must not encode without an exception.
                ASSERT_FALSE(well_formed) << hex_encode(text);
                continue;
            }
            ASSERT_TRUE(well_formed) << hex_encode(text);
            // overlong forms come back in their shortest form, so compare code points
            const std::string back = tok->decode(ids.data(), static_cast<int32_t>(ids.size()));
            // For example, C1 81 may come back as the single byte 41: the bytes differ, but both
            // sides give code point 0x41.
            ASSERT_EQ(transcribe::unicode::utf8_to_codepoints(back), transcribe::unicode::utf8_to_codepoints(text));
            // Counts once per tokenizer, so one valid text adds 2.
            ++valid;
        }
        std::vector<int32_t> ids(rng() % 10);
        // The ids run from -20 to 279, while the vocabularies hold 258 and 256 pieces, so both
        // ends go out of range.
        for (int32_t & id : ids) id = static_cast<int32_t>(rng() % 300) - 20;
        // The text is not compared; the point is that decoding arbitrary ids neither crashes nor
        // throws.
        bpe.decode(ids.data(), static_cast<int32_t>(ids.size()));
        raw.decode(ids.data(), static_cast<int32_t>(ids.size()));
    }
    // Shows that the random texts were not nearly all rejected, which would leave the round trip
    // above almost untested.
    EXPECT_GT(valid, 300);
}
