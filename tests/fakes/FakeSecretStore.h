/*
 * Several stores can share one Shared, so a test sees a single set of values, an availability
 * switch and a count of calls across all of them. Hold makes each Lookup and Store block in
 * WaitWhileHeld until Release, and Waiting reports how many calls are blocked. A call is counted
 * before it waits. Availability is checked only after the wait, so a test can switch it off while
 * calls are held.
 */
#pragma once

// A keyring double: keeps values in a map, or reports itself unavailable on request.

#include "core/SecretStore.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

class FakeSecretStore : public ISecretStore {
public:
    struct Shared {
        std::mutex mutex;
        std::map<QString, QString> values;
        std::atomic<bool> available{true};
        std::atomic<int> calls{0};
        // While held, every call waits (a keyring sitting on its unlock prompt).
        std::condition_variable released;
        bool held = false;
        // Changed only under mutex, so Waiting can watch held calls pile up.
        int waiting = 0;

        void Hold() {
            std::lock_guard<std::mutex> lock(mutex);
            held = true;
        }
        void Release() {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
            released.notify_all();
        }
        int Waiting() {
            std::lock_guard<std::mutex> lock(mutex);
            return waiting;
        }
        void WaitWhileHeld() {
            std::unique_lock<std::mutex> lock(mutex);
            ++waiting;
            // The predicate makes a wakeup before Release wait again.
            released.wait(lock, [this] { return !held; });
            --waiting;
        }
    };

    explicit FakeSecretStore(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    Status Lookup(const QString& name, QString* value) override {
        ++m_shared->calls;
        m_shared->WaitWhileHeld();
        if (!m_shared->available) {
            return Status::Unavailable;
        }
        // The lock guards the map against calls from other threads.
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        const auto it = m_shared->values.find(name);
        if (it == m_shared->values.end()) {
            return Status::NotFound;
        }
        *value = it->second;
        return Status::Ok;
    }
    Status Store(const QString& name, const QString& value) override {
        ++m_shared->calls;
        m_shared->WaitWhileHeld();
        if (!m_shared->available) {
            return Status::Unavailable;
        }
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->values[name] = value;
        return Status::Ok;
    }
    QString Describe() const override { return QStringLiteral("the fake keyring"); }

private:
    std::shared_ptr<Shared> m_shared;
};
