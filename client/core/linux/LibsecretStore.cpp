// GLib headers use "signals" as a name, which Qt defines as a keyword: include them first.
#include <libsecret/secret.h>

#include "core/linux/LibsecretStore.h"

#include <sys/stat.h>
#include <cstdlib>
#include <memory>

#include "core/LibraryLoader.h"
#include "core/WorkerThread.h"

namespace {

// libsecret is loaded when the Secret Service is first used, not with the program: it brings GIO
// and libgcrypt, which a command such as quillnet-cli logout never needs. The functions come from
// the library and the GLib libraries it depends on.
struct SecretApi {
    gchar* (*lookupv_sync)(const SecretSchema*, GHashTable*, GCancellable*, GError**);
    gboolean (*storev_sync)(const SecretSchema*, GHashTable*, const gchar*, const gchar*,
                            const gchar*, GCancellable*, GError**);
    void (*password_free)(gchar*);
    GCancellable* (*cancellable_new)();
    void (*cancellable_cancel)(GCancellable*);
    void (*object_unref)(gpointer);
    void (*error_free)(GError*);
    GHashTable* (*hash_table_new)(GHashFunc, GEqualFunc);
    gboolean (*hash_table_insert)(GHashTable*, gpointer, gpointer);
    void (*hash_table_unref)(GHashTable*);
    guint (*str_hash)(gconstpointer);
    gboolean (*str_equal)(gconstpointer, gconstpointer);
};

// The loaded functions, or null when libsecret (or one of them) cannot be had.
const SecretApi* Secret() {
    // The function-local static is set up once, safely across threads. Its result, null included,
    // is kept for the process, so a library that cannot be loaded is not tried again.
    static const SecretApi* api = []() -> const SecretApi* {
        CLibraryLoader library("libsecret-1.so.0", nullptr);
        if (!library.Opened()) {
            return nullptr;
        }
        // The table is static so the bound pointers outlive the lambda.
        static SecretApi loaded;
        library.Bind(loaded.lookupv_sync, "secret_password_lookupv_sync");
        library.Bind(loaded.storev_sync, "secret_password_storev_sync");
        library.Bind(loaded.password_free, "secret_password_free");
        library.Bind(loaded.cancellable_new, "g_cancellable_new");
        library.Bind(loaded.cancellable_cancel, "g_cancellable_cancel");
        library.Bind(loaded.object_unref, "g_object_unref");
        library.Bind(loaded.error_free, "g_error_free");
        library.Bind(loaded.hash_table_new, "g_hash_table_new");
        library.Bind(loaded.hash_table_insert, "g_hash_table_insert");
        library.Bind(loaded.hash_table_unref, "g_hash_table_unref");
        library.Bind(loaded.str_hash, "g_str_hash");
        library.Bind(loaded.str_equal, "g_str_equal");
        // The table is handed out only when Complete() reports success; otherwise callers get
        // null.
        return library.Complete() ? &loaded : nullptr;
    }();
    return api;
}

// The attributes of one value: "setting" = its name. The table borrows `setting`.
GHashTable* Attributes(const SecretApi& api, const QByteArray& setting) {
    // No destroy functions are given, so the table frees neither keys nor values. The key is a
    // literal, while the value points into `setting`, which must stay alive until the table is
    // unref'd.
    GHashTable* table = api.hash_table_new(api.str_hash, api.str_equal);
    api.hash_table_insert(table, const_cast<char*>("setting"),
                          const_cast<char*>(setting.constData()));
    return table;
}

const SecretSchema* QuillnetSchema() {
    // The schema has one string attribute, "setting"; the entry with a null name ends the
    // attribute list.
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
    // The status starts as Unavailable and stays so unless the worker sets it.
    ISecretStore::Status status = ISecretStore::Status::Unavailable;
    QString value;
    // A Call is made only after RunBounded has checked that Secret() is not null, so this
    // reference is bound to the process-wide table.
    const SecretApi& api = *Secret();
    GCancellable* cancellable = api.cancellable_new();
    // The cancellable is released when the last owner, the caller or the worker, drops the Call.
    ~Call() { api.object_unref(cancellable); }
};

ISecretStore::Status RunBounded(int timeoutMs, std::function<void(Call&)> work, QString* value) {
    if (Secret() == nullptr) {
        return ISecretStore::Status::Unavailable;
    }
    // The caller and the worker each hold a shared_ptr to the Call.
    auto call = std::make_shared<Call>();
    const WorkerHandle worker = StartWorker([call, work = std::move(work)] { work(*call); });
    if (!worker.Valid()) {
        return ISecretStore::Status::Unavailable;
    }
    // The worker's end is seen after everything it wrote into `call`.
    if (!worker.Wait(timeoutMs)) {
        // On time-out the running call is cancelled so the worker's sync call can return. The
        // caller does not wait for it, and the worker's shared_ptr keeps `call` alive.
        call->api.cancellable_cancel(call->cancellable);
        return ISecretStore::Status::Unavailable;
    }
    // `*value` is written only on Ok; NotFound and Unavailable leave it untouched.
    if (value && call->status == ISecretStore::Status::Ok) {
        *value = call->value;
    }
    return call->status;
}

}  // namespace

LibsecretStore::LibsecretStore(int timeoutMs) : m_timeoutMs(timeoutMs) {}

// Decides without contacting the bus: an explicit address, or else a socket at
// $XDG_RUNTIME_DIR/bus. For example, with XDG_RUNTIME_DIR=/run/user/1000, /run/user/1000/bus is
// checked.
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
    // The bytes are captured by value in the lambda, so they outlive this call even when the
    // worker is abandoned.
    const QByteArray setting = name.toUtf8();
    return RunBounded(
        m_timeoutMs,
        [setting](Call& call) {
            GError* error = nullptr;
            GHashTable* attributes = Attributes(call.api, setting);
            gchar* secret =
                call.api.lookupv_sync(QuillnetSchema(), attributes, call.cancellable, &error);
            call.api.hash_table_unref(attributes);
            // An error means the service could not answer (Unavailable); no error and no secret
            // means the name is absent (NotFound).
            if (error) {
                call.api.error_free(error);
                call.status = ISecretStore::Status::Unavailable;
            } else if (!secret) {
                call.status = ISecretStore::Status::NotFound;
            } else {
                call.value = QString::fromUtf8(secret);
                call.api.password_free(secret);
                call.status = ISecretStore::Status::Ok;
            }
        },
        value);
}

ISecretStore::Status LibsecretStore::Store(const QString& name, const QString& value) {
    const QByteArray setting = name.toUtf8();
    const QByteArray secret = value.toUtf8();
    // The label is a fixed prefix followed by the setting name.
    const QByteArray label = "QuillNET " + setting;
    return RunBounded(
        m_timeoutMs,
        [setting, secret, label](Call& call) {
            GError* error = nullptr;
            GHashTable* attributes = Attributes(call.api, setting);
            // The value is stored in the default collection under the single "setting" attribute.
            const gboolean stored = call.api.storev_sync(
                QuillnetSchema(), attributes, SECRET_COLLECTION_DEFAULT, label.constData(),
                secret.constData(), call.cancellable, &error);
            call.api.hash_table_unref(attributes);
            if (error) {
                call.api.error_free(error);
            }
            // Only the result of storev_sync sets the status; the error is freed and its message
            // is not kept.
            call.status = stored ? ISecretStore::Status::Ok : ISecretStore::Status::Unavailable;
        },
        nullptr);
}

// Returns null, without loading libsecret, when no session bus appears to be configured.
std::unique_ptr<ISecretStore> CreatePlatformSecretStore(int timeoutMs) {
    if (!LibsecretStore::SessionBusConfigured()) {
        return nullptr;
    }
    return std::make_unique<LibsecretStore>(timeoutMs);
}
