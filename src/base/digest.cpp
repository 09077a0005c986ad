/*
 * Hashes a byte string with OpenSSL's one-shot SHA-256 and spells the digest in hexadecimal.
 */
#include "base/digest.hpp"

#include <openssl/sha.h>

#include <array>

namespace orvi::digest {

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (unsigned char b : digest) {
        // The high half goes first, and small bytes keep their leading zero: 0x0a gives "0a".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

}  // namespace orvi::digest
