#include "CoreTestSupport.h"
#include "FakeSecretStore.h"

#include "core/SecretStore.h"

namespace {

TEST(SecretVaultTest, UsesTheKeyringWhileItAnswers) {
    auto shared = std::make_shared<FakeSecretStore::Shared>();
    QStringList warnings;
    SecretVault vault(std::make_unique<FakeSecretStore>(shared),
                      [&warnings](const QString& w) { warnings.append(w); });
    EXPECT_FALSE(vault.Get("Password").has_value());
    vault.Set("Password", "pw");
    EXPECT_EQ(vault.Get("Password"), QString("pw"));
    EXPECT_EQ(shared->values["Password"], "pw");
    EXPECT_FALSE(vault.UsingMemory());
    EXPECT_TRUE(warnings.isEmpty());
}

TEST(SecretVaultTest, FallsBackToMemoryWithOneWarning) {
    struct Case {
        const char* name;
        bool failOnLookup;  // the keyring stops answering before a lookup, else before a store
    };
    for (const Case c : {Case{"lookup", true}, Case{"store", false}}) {
        auto shared = std::make_shared<FakeSecretStore::Shared>();
        QStringList warnings;
        SecretVault vault(std::make_unique<FakeSecretStore>(shared),
                          [&warnings](const QString& w) { warnings.append(w); });
        shared->available = false;
        if (c.failOnLookup) {
            EXPECT_FALSE(vault.Get("AuthToken").has_value()) << c.name;
        }
        vault.Set("AuthToken", "tok");
        vault.Set("Password", "pw");
        shared->available = true;  // a keyring that comes back is not used again in this run
        EXPECT_EQ(vault.Get("AuthToken"), QString("tok")) << c.name;
        EXPECT_EQ(vault.Get("Password"), QString("pw")) << c.name;
        EXPECT_TRUE(vault.UsingMemory());
        EXPECT_TRUE(shared->values.empty());
        ASSERT_EQ(warnings.size(), 1) << c.name;
        EXPECT_TRUE(warnings.first().contains("memory")) << warnings.first().toStdString();
    }
}

TEST(SecretVaultTest, NoKeyringMeansMemoryFromTheStart) {
    QStringList warnings;
    SecretVault vault(nullptr, [&warnings](const QString& w) { warnings.append(w); });
    EXPECT_TRUE(vault.UsingMemory());
    vault.Set("Password", "");
    EXPECT_EQ(vault.Get("Password"), QString(""));
    EXPECT_EQ(warnings.size(), 1);
}

}  // namespace
