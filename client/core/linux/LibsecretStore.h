#pragma once

// The Secret Service (through libsecret): schema "com.tavix.Quillnet", attribute
// "setting" = the value's name. Every call runs on a worker thread and is abandoned (and
// cancelled) after a time-out, since a desktop keyring may sit on an unlock prompt. libsecret is
// loaded at the first call; without it every call answers Unavailable.

#include "core/SecretStore.h"

class LibsecretStore : public ISecretStore {
public:
    explicit LibsecretStore(int timeoutMs);

    Status Lookup(const QString& name, QString* value) override;
    Status Store(const QString& name, const QString& value) override;
    QString Describe() const override { return QStringLiteral("the Secret Service"); }

    // True when a session bus is configured or present at its usual place; without one the
    // Secret Service cannot be reached (and asking would auto-launch a stray bus).
    static bool SessionBusConfigured();

private:
    int m_timeoutMs;
};
