#pragma once

// Where the settings values that are secrets (Password, AuthToken) live instead of the settings
// file. A platform keyring adapter sits behind ISecretStore; when it is unavailable the values
// are kept in memory for the rest of the run only, and one warning line is logged.

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class ISecretStore {
public:
    enum class Status {
        Ok,           // done; for Lookup the value was found
        NotFound,     // Lookup only: the keyring works but holds no such value
        Unavailable,  // no keyring, an error, or no answer in time
    };

    virtual ~ISecretStore() = default;

    // Reads the secret stored under `name` into `value`.
    virtual Status Lookup(const QString& name, QString* value) = 0;
    // Stores `value` (an empty text included) under `name`, replacing an older one.
    virtual Status Store(const QString& name, const QString& value) = 0;
    // A short description for log lines ("Secret Service").
    virtual QString Describe() const = 0;
};

// Secrets for this run only.
class MemorySecretStore : public ISecretStore {
public:
    Status Lookup(const QString& name, QString* value) override;
    Status Store(const QString& name, const QString& value) override;
    QString Describe() const override { return QStringLiteral("memory"); }

private:
    std::mutex m_mutex;
    std::map<QString, QString> m_values;
};

// The keyring with its fall-back. After the keyring first reports Unavailable, every later call
// of this run goes to memory, so a value stored afterwards is read back consistently.
class SecretVault {
public:
    // `keyring` may be null: memory from the start. `warn` receives the one warning line.
    SecretVault(std::unique_ptr<ISecretStore> keyring, std::function<void(const QString&)> warn);

    // The stored secret, or nothing when it was never stored.
    std::optional<QString> Get(const QString& name);
    void Set(const QString& name, const QString& value);

    bool UsingMemory() const;

private:
    void FallBack(const QString& why);  // with m_mutex held

    mutable std::mutex m_mutex;
    std::unique_ptr<ISecretStore> m_keyring;
    MemorySecretStore m_memory;
    bool m_usingMemory = false;
    std::function<void(const QString&)> m_warn;
};

// The keyring adapter of this platform: the Secret Service, or null when no session bus is
// reachable. Each call waits at most `timeoutMs` for an answer.
std::unique_ptr<ISecretStore> CreatePlatformSecretStore(int timeoutMs);

// The process-wide vault the settings operations use; created on first use with the platform
// store. Tests and other front ends may replace it before the first settings call.
SecretVault& ProcessSecretVault();
void SetProcessSecretVault(std::unique_ptr<SecretVault> vault);

// True for the settings values kept as secrets ("Password", "AuthToken", any letter case).
bool IsSecretSetting(const QString& name);
