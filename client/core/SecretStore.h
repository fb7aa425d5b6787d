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

// The keyring with its fall-back. The values of this run are known at once: Set keeps the value
// and hands the keyring's store to the vault's own writer thread, so no caller (the window
// least of all) waits for a keyring that sits on an unlock prompt, and a slow unlock still
// stores the value once the keyring answers. After the keyring reports Unavailable (an error,
// or no answer within its own deadline), every later call of this run goes to memory, with one
// warning line, so a value stored afterwards is read back consistently.
class SecretVault {
public:
    // `keyring` may be null: memory from the start. `warn` receives the one warning line.
    SecretVault(std::unique_ptr<ISecretStore> keyring, std::function<void(const QString&)> warn);
    // Waits for the stores still on their way (Flush with kCloseWaitMs).
    ~SecretVault();
    SecretVault(const SecretVault&) = delete;
    SecretVault& operator=(const SecretVault&) = delete;

    static constexpr int kCloseWaitMs = 60000;

    // The stored secret, or nothing when it was never stored. A value set in this run is
    // answered at once; otherwise the keyring is asked on the calling thread.
    std::optional<QString> Get(const QString& name);
    // True when the answer is known without asking the keyring (a value of this run, or a run
    // in memory): `value` receives it.
    bool Known(const QString& name, std::optional<QString>* value) const;
    // Get on a thread of its own; `done` is called on that thread.
    void GetLater(const QString& name, std::function<void(std::optional<QString>)> done);
    // Returns at once; the keyring stores the value in the background.
    void Set(const QString& name, const QString& value);
    // Waits until every value set so far is stored (or the run has gone to memory); false when
    // `timeoutMs` passed first.
    bool Flush(int timeoutMs);

    bool UsingMemory() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The keyring adapter of this platform: the Secret Service, or null when no session bus is
// reachable. Each call waits at most `timeoutMs` for an answer.
std::unique_ptr<ISecretStore> CreatePlatformSecretStore(int timeoutMs);

// How long the window's keyring calls may take: long enough for the user to answer an unlock
// prompt. Nothing waits for them on the UI thread.
inline constexpr int kKeyringWaitMs = 120000;

// The process-wide vault the settings operations use; created on first use with the platform
// store. Tests and other front ends may replace it before the first settings call.
SecretVault& ProcessSecretVault();
void SetProcessSecretVault(std::unique_ptr<SecretVault> vault);
// For the end of a program, while its log still works: waits at most `timeoutMs` until the
// process-wide vault (if one was made) has stored what it was given.
void FlushProcessSecretVault(int timeoutMs = SecretVault::kCloseWaitMs);

// True for the settings values kept as secrets ("Password", "AuthToken", any letter case).
bool IsSecretSetting(const QString& name);
