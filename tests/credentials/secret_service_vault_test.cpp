// The Secret Service vault without a reachable session bus: every call is an error, never an
// empty success; limits are checked before the keyring is asked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/detail/credential_vault.hpp"

namespace orvi::platform {
namespace {

TEST(SecretServiceVault, UnreachableServiceIsAnErrorForReadsAndWrites) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvi-test-bus", 1);
    ::unsetenv("DISPLAY");
    SecretServiceVault vault;
    auto read = vault.read("provider:a.de.orvi.typing");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().rfind(kVaultUnavailableText, 0), 0u) << read.error();

    auto written = vault.write({"provider:a.de.orvi.typing", "provider:a", "k\0"});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().rfind(kVaultWriteFailedText, 0), 0u) << written.error();

    auto too_long = vault.write({"provider:a.de.orvi.typing", "provider:a", std::string(2561, 'x')});
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), kSecretTooLongText);
}

TEST(CredentialLimits, EachLimitHasItsText) {
    EXPECT_TRUE(check_credential_limits({std::string(32767, 't'), std::string(513, 'u'), std::string(2560, 's')}).ok());
    EXPECT_EQ(check_credential_limits({std::string(32768, 't'), "u", "s"}).error(), kTargetNameTooLongText);
    EXPECT_EQ(check_credential_limits({"t", std::string(514, 'u'), "s"}).error(), kUserNameTooLongText);
    EXPECT_EQ(check_credential_limits({"t", "u", std::string(2561, 's')}).error(), kSecretTooLongText);
}

}  // namespace
}  // namespace orvi::platform
