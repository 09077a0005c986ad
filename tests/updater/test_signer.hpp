// A minisign key pair made for one test, and signatures in the file format the manifest carries.
#pragma once

#include <sodium.h>

#include <array>
#include <string>

#include "updater/detail/minisign.hpp"

namespace orvi::updater::testing {

class TestSigner {
public:
    explicit TestSigner(std::array<unsigned char, 8> key_id = {1, 2, 3, 4, 5, 6, 7, 8}) : key_id_(key_id) {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
    }

    // The key file, base64-encoded once more (the updater setting's form).
    std::string public_key_setting() const { return base64_encode(public_key_file()); }
    std::string public_key_file() const {
        std::string raw = "Ed" + bytes(key_id_) + bytes(public_key_);
        return "untrusted comment: minisign public key test\n" + base64_encode(raw) + "\n";
    }

    // A release signature of `data`: the trusted comment as the release signing writes it,
    // minisign's tab-separated fields with the release's version among them.
    std::string sign_release(const std::string& data, const std::string& version) const {
        return sign(data, true, release_comment(version));
    }
    static std::string release_comment(const std::string& version) {
        return "timestamp:1767225600\tfile:orvi-daruza\tversion:" + version;
    }

    // The signature file for `data`, base64-encoded (the manifest's form).
    std::string sign(const std::string& data, bool prehashed = true, const std::string& comment = "timestamp:1 file:pkg") const {
        std::array<unsigned char, 64> digest{};
        const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
        std::size_t size = data.size();
        if (prehashed) {
            crypto_generichash(digest.data(), digest.size(), message, size, nullptr, 0);
            message = digest.data();
            size = digest.size();
        }
        std::array<unsigned char, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, message, size, secret_key_.data());
        std::string global_message = bytes(sig) + comment;
        std::array<unsigned char, 64> global{};
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                             global_message.size(), secret_key_.data());
        std::string file = "untrusted comment: signature from test key\n" +
                           base64_encode((prehashed ? "ED" : "Ed") + bytes(key_id_) + bytes(sig)) +
                           "\ntrusted comment: " + comment + "\n" + base64_encode(bytes(global)) + "\n";
        return base64_encode(file);
    }

private:
    template <std::size_t N>
    static std::string bytes(const std::array<unsigned char, N>& a) {
        return std::string(reinterpret_cast<const char*>(a.data()), N);
    }

    std::array<unsigned char, 8> key_id_;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

}  // namespace orvi::updater::testing
