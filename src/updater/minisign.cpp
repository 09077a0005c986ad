/*
 * Decodes minisign key and signature texts into fixed-size structs and checks them with libsodium.
 * verify_minisign runs the whole path: parse the key, parse the signature, then verify_signature,
 * and it yields the trusted comment only if all of that succeeds. Both parsers share file_lines,
 * which unwraps the text and splits it, and base64_decode, which accepts no stray characters.
 * Parsing alone proves nothing about a signature; a parsed trusted comment is unproven until
 * verify_signature returns ok.
 */
#include "updater/detail/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace orvi::updater {
namespace {

constexpr const char* kEncodingText = "invalid encoding in minisign data";

// libsodium must be initialised before use. The static runs this once, even with several threads
// calling, and remembers a failure without retrying. sodium_init returns 0 on the first start and
// 1 when already started, hence the test for not negative.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    return s;
}

// Drops blank lines, so the parsers' line indexes count lines with content: "a\r\n\r\nb" gives "a"
// and "b". The results are views into the given text and must not outlive it.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The key or signature file's text: as given when it has a comment line, else decoded once.
Result<std::vector<std::string_view>> file_lines(std::string_view text, std::string& storage) {
    // The returned lines point either into the caller's text or into storage, which is why the
    // caller supplies storage and keeps it alive while using them.
    text = trim(text);
    if (!text.starts_with("untrusted comment:")) {
        ORVI_TRY(storage, base64_decode(text));
        text = storage;
    }
    auto lines = lines_of(text);
    // Tests the prefix again because the text may just have been decoded. Anything still without
    // the comment line is refused, so a second layer of encoding is not unwrapped.
    if (lines.empty() || !lines[0].starts_with("untrusted comment:")) return fail(kEncodingText);
    return lines;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) return fail("libsodium could not start");
    // An upper bound on the decoded size: each 4 characters give at most 3 bytes, and the extra 3
    // cover a cut-off group and empty input. For 8 characters the buffer holds 9 bytes, of which
    // at most 6 are used.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium stops at the first character it cannot decode and may
    // still report success. Comparing the end with the length of the text is what refuses trailing
    // characters.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return fail(kEncodingText);
    }
    out.resize(length);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // The macro's length includes a terminating zero, which the resize below cuts off again: 3
    // bytes encode to 4 characters in a buffer of 5.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
    std::string storage;
    ORVI_TRY(auto lines, file_lines(text, storage));
    if (lines.size() < 2) return fail(kEncodingText);
    ORVI_TRY(std::string raw, base64_decode(lines[1]));
    // The exact size, 2 + 8 + 32 bytes, is what keeps the fixed offsets of the copies below within
    // the buffer.
    if (raw.size() != 42) return fail(kEncodingText);
    if (raw.compare(0, 2, "Ed") != 0) return fail("unexpected signature algorithm in the public key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
}

// Needs four lines with content and ignores further ones. The two encoded lines must have their
// exact sizes, 2 + 8 + 64 bytes for the signature and 64 for the global one, before anything is
// copied from them.
Result<MinisignSignature> parse_signature(std::string_view text) {
    std::string storage;
    ORVI_TRY(auto lines, file_lines(text, storage));
    if (lines.size() < 4) return fail(kEncodingText);
    ORVI_TRY(std::string raw, base64_decode(lines[1]));
    if (raw.size() != 74) return fail(kEncodingText);
    MinisignSignature sig;
    // The case of the second letter decides what was signed, so the comparison must stay
    // case-sensitive.
    if (raw.compare(0, 2, "ED") == 0) {
        sig.prehashed = true;
    } else if (raw.compare(0, 2, "Ed") != 0) {
        return fail("unexpected signature algorithm");
    }
    std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
    std::memcpy(sig.signature.data(), raw.data() + 10, 64);
    // The trailing space belongs to the prefix and not to the comment, since the global signature
    // covers only the text after it: "trusted comment: version:2.2.0" leaves "version:2.2.0".
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted)) return fail(kEncodingText);
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    ORVI_TRY(std::string global, base64_decode(lines[3]));
    if (global.size() != 64) return fail(kEncodingText);
    std::memcpy(sig.global_signature.data(), global.data(), 64);
    return sig;
}

Status verify_signature(std::string_view data, const MinisignSignature& signature, const MinisignPublicKey& key) {
    if (!sodium_ready()) return fail("libsodium could not start");
    // The id is only a label, and matching it proves nothing, but checking it first gives a wrong
    // key its own message instead of a general mismatch.
    if (signature.key_id != key.key_id) {
        return fail("untrusted signature: the package was signed with a different key");
    }
    // Declared outside the branch because message may point to it until the signature check is
    // done. Its 64 bytes select the 512-bit form of BLAKE2b.
    std::array<unsigned char, 64> digest{};
    const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t message_size = data.size();
    if (signature.prehashed) {
        crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
        message = digest.data();
        message_size = digest.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message, message_size, key.key.data()) != 0) {
        return fail("signature verification failed: the package does not match its signature");
    }
    // Joins the 64 raw signature bytes and the comment, so a comment of 20 bytes gives a message
    // of 84. This ties the comment to this one signature: it cannot be moved to another package's
    // signature or edited.
    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global_message += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0) {
        return fail("signature verification failed: the trusted comment does not match its signature");
    }
    return {};
}

// Prefixes parse errors with the input they came from, because both parsers can fail with the same
// encoding text.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_text,
                                    std::string_view public_key_text) {
    auto key = parse_public_key(public_key_text);
    if (!key) return fail("the updater's public key could not be decoded: " + key.error());
    auto signature = parse_signature(signature_text);
    if (!signature) return fail("the signature could not be decoded: " + signature.error());
    // Must stay ahead of the return, since callers rely on the comment having been verified.
    ORVI_CHECK(verify_signature(data, *signature, *key));
    return std::move(signature->trusted_comment);
}

}  // namespace orvi::updater
