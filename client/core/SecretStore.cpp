/*
 * Keeps secret settings in a vault that answers from its own map of this run's values, asks the
 * keyring only for names it has not seen, and hands stores to a serial writer in the order Set
 * queued them. All vault state lives in a shared State, so a lookup or store still running on
 * another thread keeps it alive after the vault is gone. The first Unavailable lookup or failed
 * store switches the run to memory for good, drops the queued stores and sends one warning. The
 * process-wide vault is built on first use under its own mutex.
 */
#include "core/SecretStore.h"

#include "core/Log.h"
#include "core/Settings.h"

#include <QDebug>

#include <deque>

#include "core/WorkerThread.h"

ISecretStore::Status MemorySecretStore::Lookup(const QString& name, QString* value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_values.find(name);
    if (it == m_values.end()) {
        return Status::NotFound;
    }
    *value = it->second;
    return Status::Ok;
}

ISecretStore::Status MemorySecretStore::Store(const QString& name, const QString& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[name] = value;
    return Status::Ok;
}

struct SecretVault::State {
    std::shared_ptr<ISecretStore> keyring;  // null once the run uses memory
    std::function<void(const QString&)> warn;
    mutable std::mutex mutex;
    std::map<QString, QString> values;                // set in this run, or read from the keyring
    std::deque<std::pair<QString, QString>> pending;  // stores not yet handed to the keyring
    bool usingMemory = false;
    // Hands the pending values to the keyring, one at a time, in order.
    SerialWorker writer;

    // With `mutex` held.
    void FallBack(const QString& why) {
        // A second failure in the same run adds no further warning.
        if (usingMemory) {
            return;
        }
        usingMemory = true;
        // A writer task still queued then finds nothing and returns.
        pending.clear();
        if (warn) {
            warn(QStringLiteral("Warning: %1; the password and token are kept in memory for this "
                                "run only")
                     .arg(why));
        }
    }

    // One task of the writer: the oldest pending value, if any is left, goes to the keyring.
    void WriteNext() {
        std::unique_lock<std::mutex> lock(mutex);
        if (pending.empty()) {
            return;  // the run fell back to memory meanwhile
        }
        const auto [name, value] = pending.front();
        pending.pop_front();
        const std::shared_ptr<ISecretStore> store = keyring;
        // The keyring is called without the mutex so Get, Set and Known never wait on an unlock
        // prompt; the shared_ptr copy keeps the store alive meanwhile.
        lock.unlock();
        const ISecretStore::Status status = store->Store(name, value);
        lock.lock();
        if (status != ISecretStore::Status::Ok) {
            // The value that failed stays in values, so Get keeps answering it from memory.
            FallBack(store->Describe() + QStringLiteral(" could not store a value"));
        }
    }

    std::optional<QString> Get(const QString& name) {
        std::unique_lock<std::mutex> lock(mutex);
        if (const auto it = values.find(name); it != values.end()) {
            return it->second;
        }
        if (usingMemory) {
            return std::nullopt;
        }
        const std::shared_ptr<ISecretStore> store = keyring;
        lock.unlock();
        QString value;
        const ISecretStore::Status status = store->Lookup(name, &value);
        lock.lock();
        if (const auto it = values.find(name); it != values.end()) {
            return it->second;  // set while the keyring was asked
        }
        switch (status) {
            case ISecretStore::Status::Ok:
                if (!usingMemory) {
                    values[name] = value;
                }
                return value;
            case ISecretStore::Status::NotFound:
                return std::nullopt;
            case ISecretStore::Status::Unavailable:
                FallBack(store->Describe() + QStringLiteral(" did not answer a lookup"));
                break;
        }
        // Unavailable ends like NotFound: no value is answered.
        return std::nullopt;
    }
};

SecretVault::SecretVault(std::unique_ptr<ISecretStore> keyring,
                         std::function<void(const QString&)> warn)
    : m_state(std::make_shared<State>()) {
    m_state->warn = std::move(warn);
    if (!keyring) {
        // Without a keyring every call of this run uses memory and the warning is sent at once.
        m_state->FallBack(QStringLiteral("no Secret Service is reachable"));
        return;
    }
    m_state->keyring = std::move(keyring);
}

SecretVault::~SecretVault() {
    // Waits at most kCloseWaitMs; a keyring still answering after that keeps the State alive
    // through the task's own shared_ptr.
    Flush(kCloseWaitMs);
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // A store still inside the keyring finishes on the state it shares, without warning anyone
    // any more.
    m_state->warn = nullptr;
}

std::optional<QString> SecretVault::Get(const QString& name) {
    return m_state->Get(name);
}

bool SecretVault::Known(const QString& name, std::optional<QString>* value) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (const auto it = m_state->values.find(name); it != m_state->values.end()) {
        *value = it->second;
        return true;
    }
    // In a memory run an absent value is a known absence, so the caller need not ask the keyring.
    if (m_state->usingMemory) {
        *value = std::nullopt;
        return true;
    }
    return false;
}

void SecretVault::GetLater(const QString& name, std::function<void(std::optional<QString>)> done) {
    // The task holds its own reference to the state; when StartWorker reports no valid worker, Get
    // runs on the caller's thread and done is called there.
    if (!StartWorker([state = m_state, name, done] { done(state->Get(name)); }).Valid()) {
        done(Get(name));
    }
}

void SecretVault::Set(const QString& name, const QString& value) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Values is updated first, so the next Get answers the new value even before the keyring
        // has stored it.
        m_state->values[name] = value;
        if (m_state->usingMemory) {
            return;
        }
        // Each Set queues one pending entry and posts one writer task, so tasks and entries stay
        // paired in order.
        m_state->pending.emplace_back(name, value);
    }
    // Outside the lock: without a thread the writer runs the task right here.
    m_state->writer.Post([state = m_state] { state->WriteNext(); });
}

bool SecretVault::Flush(int timeoutMs) {
    // A fall-back while waiting also counts as done, since it dropped the pending stores; the
    // first check avoids waiting at all in a memory run.
    return UsingMemory() || m_state->writer.Wait(timeoutMs) || UsingMemory();
}

bool SecretVault::UsingMemory() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->usingMemory;
}

namespace {

std::mutex g_vaultMutex;
std::unique_ptr<SecretVault> g_vault;

void WarnAboutSecrets(const QString& line) {
    qWarning().noquote() << line;
    WriteLog(line);
}

}  // namespace

SecretVault& ProcessSecretVault() {
    std::lock_guard<std::mutex> lock(g_vaultMutex);
    // The platform store is created here, under g_vaultMutex, so concurrent first calls make only
    // one vault.
    if (!g_vault) {
        g_vault = std::make_unique<SecretVault>(CreatePlatformSecretStore(kKeyringWaitMs),
                                                WarnAboutSecrets);
    }
    return *g_vault;
}

void SetProcessSecretVault(std::unique_ptr<SecretVault> vault) {
    std::lock_guard<std::mutex> lock(g_vaultMutex);
    // The old vault is destroyed here with g_vaultMutex held, which may wait up to kCloseWaitMs
    // for its stores.
    g_vault = std::move(vault);
}

void FlushProcessSecretVault(int timeoutMs) {
    SecretVault* vault = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_vaultMutex);
        vault = g_vault.get();
    }
    // Flush runs outside g_vaultMutex, so ProcessSecretVault is not blocked while the keyring is
    // waited for.
    if (vault != nullptr) {
        vault->Flush(timeoutMs);
    }
}

bool IsSecretSetting(const QString& name) {
    // Whole names only, in any letter case: "password" matches, "Password2" does not.
    return name.compare(QLatin1String(SettingKey::kPassword), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String(SettingKey::kAuthToken), Qt::CaseInsensitive) == 0;
}
