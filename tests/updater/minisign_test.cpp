/*
 * Checks that verify_minisign accepts signatures made by the matching key and refuses altered
 * data, altered comments, other keys and malformed text. TestSigner supplies the keys and
 * signatures in memory. A signature setting is the base64 form of a whole minisign file, so a test
 * that edits one line has to decode the file first. Failures are told apart by their message text.
 */
#include "updater/detail/minisign.hpp"

#include <gtest/gtest.h>

#include "test_signer.hpp"

namespace orvi::updater {
namespace {

using testing::TestSigner;

// Replaces the trusted comment line of a signature (in its base64 setting form).
std::string with_comment(const std::string& signature_setting, const std::string& comment) {
    std::string file = base64_decode(signature_setting).value();
    // The 18 is the length of the searched text with its leading newline, so start is the
    // comment's first character. Replacing only up to the next newline keeps the signature line
    // that follows, which no longer matches the new comment.
    const auto start = file.find("\ntrusted comment: ") + 18;
    const auto end = file.find('\n', start);
    file.replace(start, end - start, comment);
    return base64_encode(file);
}

TEST(Minisign, SignaturesOfTheKeyVerifyInBothAlgorithms) {
    TestSigner signer;
    const std::string data = "the new program\n";
    // The last argument of sign picks the algorithm; false gives the one the refusal table calls
    // legacy.
    EXPECT_TRUE(verify_minisign(data, signer.sign(data, true), signer.public_key_setting()).ok());
    EXPECT_TRUE(verify_minisign(data, signer.sign(data, false), signer.public_key_setting()).ok());
    // The key file's own text is accepted as well as its base64 form.
    EXPECT_TRUE(verify_minisign(data, signer.sign(data), signer.public_key_file()).ok());
    // A verified signature hands back its trusted comment.
    auto comment = verify_minisign(data, signer.sign_release(data, "2.2.0"), signer.public_key_setting());
    ASSERT_TRUE(comment.ok()) << comment.error();
    EXPECT_EQ(*comment, TestSigner::release_comment("2.2.0"));
}

TEST(Minisign, RefusesWhatTheKeyDidNotSign) {
    TestSigner signer;
    TestSigner other({9, 9, 9, 9, 9, 9, 9, 9});
    // It shares the default key id with signer, so its signature gets past the id comparison and
    // fails at the signature check, whereas other is already refused for its id.
    TestSigner same_id_other_key;  // same key id, different key
    const std::string data = "the new program\n";
    const std::string good = signer.sign(data);
    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string key;
        const char* text;
    } cases[] = {
        {"tampered data", data + "x", good, signer.public_key_setting(), "signature verification failed"},
        {"legacy tampered", "x", signer.sign(data, false), signer.public_key_setting(), "signature verification failed"},
        {"tampered trusted comment", data, with_comment(good, "timestamp:2 file:pkg"), signer.public_key_setting(),
         "signature verification failed: the trusted comment"},
        {"other key id", data, other.sign(data), signer.public_key_setting(), "untrusted signature"},
        {"forged under our key id", data, same_id_other_key.sign(data), signer.public_key_setting(),
         "signature verification failed"},
        {"signature not base64", data, "%%%", signer.public_key_setting(), "invalid encoding in minisign data"},
        {"empty signature", data, "", signer.public_key_setting(), "invalid encoding in minisign data"},
        {"empty key", data, good, "", "invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        auto status = verify_minisign(c.data, c.signature, c.key);
        ASSERT_FALSE(status.ok()) << c.name;
        EXPECT_NE(status.error().find(c.text), std::string::npos) << c.name << ": " << status.error();
    }
}

TEST(Minisign, UnknownAlgorithmIsNamed) {
    TestSigner signer;
    std::string file = base64_decode(signer.sign("data")).value();
    const auto line_start = file.find('\n') + 1;
    const auto line_end = file.find('\n', line_start);
    std::string raw = base64_decode(file.substr(line_start, line_end - line_start)).value();
    // The decoded second line begins with the algorithm mark, so changing byte 0 is enough.
    // parse_signature takes the plain file text and reports the unknown mark without needing a key
    // or the data.
    raw[0] = 'X';
    file.replace(line_start, line_end - line_start, base64_encode(raw));
    auto parsed = parse_signature(file);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "unexpected signature algorithm");
}

}  // namespace
}  // namespace orvi::updater
