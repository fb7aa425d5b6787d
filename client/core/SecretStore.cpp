#include "core/SecretStore.h"

#include "core/Log.h"

#include <QDebug>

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

SecretVault::SecretVault(std::unique_ptr<ISecretStore> keyring,
                         std::function<void(const QString&)> warn)
    : m_keyring(std::move(keyring)), m_warn(std::move(warn)) {
    if (!m_keyring) {
        FallBack(QStringLiteral("no Secret Service is reachable"));
    }
}

void SecretVault::FallBack(const QString& why) {
    if (m_usingMemory) {
        return;
    }
    m_usingMemory = true;
    if (m_warn) {
        m_warn(QStringLiteral("Warning: %1; the password and token are kept in memory for this run "
                              "only")
                   .arg(why));
    }
}

std::optional<QString> SecretVault::Get(const QString& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    QString value;
    if (!m_usingMemory) {
        switch (m_keyring->Lookup(name, &value)) {
            case ISecretStore::Status::Ok:
                return value;
            case ISecretStore::Status::NotFound:
                return std::nullopt;
            case ISecretStore::Status::Unavailable:
                FallBack(m_keyring->Describe() + QStringLiteral(" did not answer a lookup"));
                break;
        }
    }
    if (m_memory.Lookup(name, &value) == ISecretStore::Status::Ok) {
        return value;
    }
    return std::nullopt;
}

void SecretVault::Set(const QString& name, const QString& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_usingMemory) {
        if (m_keyring->Store(name, value) == ISecretStore::Status::Ok) {
            return;
        }
        FallBack(m_keyring->Describe() + QStringLiteral(" could not store a value"));
    }
    m_memory.Store(name, value);
}

bool SecretVault::UsingMemory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_usingMemory;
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
    if (!g_vault) {
        g_vault = std::make_unique<SecretVault>(CreatePlatformSecretStore(3000), WarnAboutSecrets);
    }
    return *g_vault;
}

void SetProcessSecretVault(std::unique_ptr<SecretVault> vault) {
    std::lock_guard<std::mutex> lock(g_vaultMutex);
    g_vault = std::move(vault);
}

bool IsSecretSetting(const QString& name) {
    return name.compare(QLatin1String("Password"), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String("AuthToken"), Qt::CaseInsensitive) == 0;
}
