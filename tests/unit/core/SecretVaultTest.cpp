/*
 * Drives SecretVault over FakeSecretStore, whose Shared state lets a test switch the keyring off,
 * hold its calls and read what it stored. Set returns at once and Get sees the new value at once;
 * the keyring store happens on another thread, and Flush(ms) waits for it and reports whether it
 * finished in time. Once the keyring fails, or when no store is given, the vault keeps values in
 * memory for the rest of its life and calls the warning callback exactly once.
 */
#include "CoreTestSupport.h"
#include "FakeSecretStore.h"

#include "core/SecretStore.h"

#include <future>
#include <thread>

namespace {

// Get before any Set has no value; after Set it answers from the vault, and Flush returning true
// means the keyring itself holds "pw". A healthy keyring produces no warning.
TEST(SecretVaultTest, UsesTheKeyringWhileItAnswers) {
    auto shared = std::make_shared<FakeSecretStore::Shared>();
    QStringList warnings;
    SecretVault vault(std::make_unique<FakeSecretStore>(shared),
                      [&warnings](const QString& w) { warnings.append(w); });
    EXPECT_FALSE(vault.Get("Password").has_value());
    vault.Set("Password", "pw");
    EXPECT_EQ(vault.Get("Password"), QString("pw"));
    ASSERT_TRUE(vault.Flush(60000));
    EXPECT_EQ(shared->values["Password"], "pw");
    EXPECT_FALSE(vault.UsingMemory());
    EXPECT_TRUE(warnings.isEmpty());
}

// Runs twice: the keyring fails first on a lookup, or first on a store. Either way both values
// come back from memory even after the keyring answers again, the keyring holds nothing, and
// exactly one warning mentioning memory is given.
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
        ASSERT_TRUE(vault.Flush(60000));
        shared->available = true;  // a keyring that comes back is not used again in this run
        EXPECT_EQ(vault.Get("AuthToken"), QString("tok")) << c.name;
        EXPECT_EQ(vault.Get("Password"), QString("pw")) << c.name;
        EXPECT_TRUE(vault.UsingMemory());
        EXPECT_TRUE(shared->values.empty());
        ASSERT_EQ(warnings.size(), 1) << c.name;
        EXPECT_TRUE(warnings.first().contains("memory")) << warnings.first().toStdString();
    }
}

// Hold makes the fake's calls wait until Release. The yield loop spins until the background store
// is actually waiting, so Flush(0) is sure to find work pending and return false; the mutex is
// taken because that thread may still touch values.
TEST(SecretVaultTest, ASlowKeyringNeitherBlocksTheCallerNorLosesTheValue) {
    // The keyring sits on its unlock prompt: Set returns at once and the value is read back at
    // once; once the user unlocks, the keyring stores it and the run never went to memory.
    auto shared = std::make_shared<FakeSecretStore::Shared>();
    QStringList warnings;
    SecretVault vault(std::make_unique<FakeSecretStore>(shared),
                      [&warnings](const QString& w) { warnings.append(w); });
    shared->Hold();
    vault.Set("Password", "pw");
    EXPECT_EQ(vault.Get("Password"), QString("pw"));
    std::optional<QString> known;
    EXPECT_TRUE(vault.Known("Password", &known));
    EXPECT_EQ(known, QString("pw"));
    while (shared->Waiting() == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(vault.Flush(0));
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        EXPECT_TRUE(shared->values.empty());
    }
    shared->Release();
    ASSERT_TRUE(vault.Flush(60000));
    EXPECT_EQ(shared->values["Password"], "pw");
    EXPECT_FALSE(vault.UsingMemory());
    EXPECT_TRUE(warnings.isEmpty());
}

// Known reports only values the vault already holds, so it is false before any lookup. GetLater's
// callback may run on another thread; the promise carries its value back, and after it the vault
// knows the stored value. A null warning callback is accepted.
TEST(SecretVaultTest, ALookupLaterAnswersOnItsOwnThread) {
    auto shared = std::make_shared<FakeSecretStore::Shared>();
    shared->values["Password"] = "stored";
    SecretVault vault(std::make_unique<FakeSecretStore>(shared), nullptr);
    std::optional<QString> known;
    EXPECT_FALSE(vault.Known("Password", &known));
    shared->Hold();
    std::promise<std::optional<QString>> answer;
    vault.GetLater("Password", [&answer](std::optional<QString> v) { answer.set_value(v); });
    while (shared->Waiting() == 0) {
        std::this_thread::yield();
    }
    shared->Release();
    EXPECT_EQ(answer.get_future().get(), QString("stored"));
    EXPECT_TRUE(vault.Known("Password", &known));
    EXPECT_EQ(known, QString("stored"));
}

TEST(SecretVaultTest, NoKeyringMeansMemoryFromTheStart) {
    QStringList warnings;
    // With no store the vault starts in memory and warns once at construction. An empty string is
    // kept as a value, not taken for "none".
    SecretVault vault(nullptr, [&warnings](const QString& w) { warnings.append(w); });
    EXPECT_TRUE(vault.UsingMemory());
    vault.Set("Password", "");
    EXPECT_EQ(vault.Get("Password"), QString(""));
    EXPECT_EQ(warnings.size(), 1);
}

}  // namespace
