// Minisign signatures (Ed25519 through libsodium), as the release manifest carries them.
// A public key is the key file's text ("untrusted comment: …" then the base64 key line) or
// that text base64-encoded once more, as the updater setting holds it; a signature likewise.
//   key line:       base64("Ed" | key id (8) | public key (32))
//   signature file: untrusted comment / base64(alg (2) | key id (8) | signature (64))
//                   / "trusted comment: <text>" / base64(global signature (64))
// alg "Ed" signs the data itself, "ED" its BLAKE2b-512 digest. The global signature signs the
// signature bytes followed by the trusted comment's text. Nothing verifies without all three
// checks (key id, data signature, global signature).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvi::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

Result<MinisignPublicKey> parse_public_key(std::string_view text);
Result<MinisignSignature> parse_signature(std::string_view text);

// Ok when `data` carries a valid signature by `key`; otherwise a text that names the failure.
Status verify_signature(std::string_view data, const MinisignSignature& signature, const MinisignPublicKey& key);
// Both parses and the check in one call; ok with the trusted comment, which the check has shown
// to be the key's own words.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_text,
                                    std::string_view public_key_text);

// Standard base64 (with padding); none for anything else.
Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace orvi::updater
