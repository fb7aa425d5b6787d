// GLib headers use "signals" as a name, which Qt defines as a keyword: include them first.
#include <libsecret/secret.h>

#include "core/linux/LibsecretStore.h"

#include <sys/stat.h>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace {

const SecretSchema* QuillnetSchema() {
    static const SecretSchema schema = {"com.tavix.Quillnet",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Shared between the caller and the worker, so an abandoned worker finishes on valid memory.
struct Call {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    ISecretStore::Status status = ISecretStore::Status::Unavailable;
    QString value;
    GCancellable* cancellable = g_cancellable_new();
    ~Call() { g_object_unref(cancellable); }
};

ISecretStore::Status RunBounded(int timeoutMs, std::function<void(Call&)> work, QString* value) {
    auto call = std::make_shared<Call>();
    try {
        std::thread([call, work = std::move(work)] {
            work(*call);
            std::lock_guard<std::mutex> lock(call->mutex);
            call->finished = true;
            call->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return ISecretStore::Status::Unavailable;
    }
    std::unique_lock<std::mutex> lock(call->mutex);
    if (!call->done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&call] { return call->finished; })) {
        g_cancellable_cancel(call->cancellable);
        return ISecretStore::Status::Unavailable;
    }
    if (value && call->status == ISecretStore::Status::Ok) {
        *value = call->value;
    }
    return call->status;
}

}  // namespace

LibsecretStore::LibsecretStore(int timeoutMs) : m_timeoutMs(timeoutMs) {}

bool LibsecretStore::SessionBusConfigured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
        return false;
    }
    struct stat st {};
    const QByteArray socket = QByteArray(runtime) + "/bus";
    return stat(socket.constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

ISecretStore::Status LibsecretStore::Lookup(const QString& name, QString* value) {
    const QByteArray setting = name.toUtf8();
    return RunBounded(
        m_timeoutMs,
        [setting](Call& call) {
            GError* error = nullptr;
            gchar* secret = secret_password_lookup_sync(QuillnetSchema(), call.cancellable, &error,
                                                        "setting", setting.constData(), nullptr);
            if (error) {
                g_error_free(error);
                call.status = ISecretStore::Status::Unavailable;
            } else if (!secret) {
                call.status = ISecretStore::Status::NotFound;
            } else {
                call.value = QString::fromUtf8(secret);
                secret_password_free(secret);
                call.status = ISecretStore::Status::Ok;
            }
        },
        value);
}

ISecretStore::Status LibsecretStore::Store(const QString& name, const QString& value) {
    const QByteArray setting = name.toUtf8();
    const QByteArray secret = value.toUtf8();
    const QByteArray label = "Quillnet " + setting;
    return RunBounded(
        m_timeoutMs,
        [setting, secret, label](Call& call) {
            GError* error = nullptr;
            const gboolean stored = secret_password_store_sync(
                QuillnetSchema(), SECRET_COLLECTION_DEFAULT, label.constData(), secret.constData(),
                call.cancellable, &error, "setting", setting.constData(), nullptr);
            if (error) {
                g_error_free(error);
            }
            call.status = stored ? ISecretStore::Status::Ok : ISecretStore::Status::Unavailable;
        },
        nullptr);
}

std::unique_ptr<ISecretStore> CreatePlatformSecretStore(int timeoutMs) {
    if (!LibsecretStore::SessionBusConfigured()) {
        return nullptr;
    }
    return std::make_unique<LibsecretStore>(timeoutMs);
}
