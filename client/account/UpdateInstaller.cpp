/*
 * Checks a downloaded installer against an Ed25519 signature and the configured update key, then
 * starts the install helper through pkexec and reports the outcome. InstallUpdate runs its checks
 * in order, removing the download on each refusal, and only then hands the helper, the files and
 * /NORESTART to an IInstallerLauncher. CPkexecLauncher reads the result from pkexec's exit status,
 * or, when inotify can watch the helper's file, from that file being opened while a confirmation
 * timer runs. The Run record is shared by the launcher and the process's signal handlers, and its
 * Decide reports exactly one outcome. libcrypto is loaded lazily, at the first signature check.
 */
#include "account/UpdateInstaller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/Deployment.h"
#include "core/LibraryLoader.h"
#include "core/Log.h"

namespace {

// Ed25519 sizes: a raw public key is 32 bytes and a signature is 64.
constexpr int kKeySize = 32;
constexpr int kSignatureSize = 64;

// No value only when the file cannot be opened; an empty readable file gives an empty array.
std::optional<QByteArray> ReadWholeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

// Both removals are tried even when a file is already gone.
void RemoveDownload(const QString& installerPath, const QString& signaturePath) {
    QFile::remove(installerPath);
    QFile::remove(signaturePath);
}

// The same text is logged and notified and returned in the result, so the callback sees what the
// user was shown.
InstallResult Refuse(InstallOutcome outcome, const QString& why) {
    const QString text = QStringLiteral("The new version was not installed: %1").arg(why);
    WriteLogAndNotify(text);
    return InstallResult{outcome, text};
}

}  // namespace

// pkexec's own statuses: the authorisation was dismissed or refused; it could not be obtained
// (no agent, an error, or the program could not be executed).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecFailed = 127;

// One launch attempt. The launcher's m_run and every connected lambda hold it by shared_ptr, so it
// outlives both a later Start and the launcher itself.
struct CPkexecLauncher::Run {
    QProcess* process = nullptr;  // deleted when it did not start; left running when it did
    // Fires when the inotify descriptor in `watch` has events to read.
    QSocketNotifier* opened = nullptr;
    // Single-shot timer started at the helper's first open; while it is active, pkexec ending by a
    // signal still counts as a start.
    QTimer* confirm = nullptr;
    int watch = -1;  // inotify descriptor watching the program's file for opens
    Done done;
    bool decided = false;

    // The notifier and timer are removed with deleteLater because this may run inside their own
    // signal handlers; the notifier is disabled before its descriptor is closed.
    void StopWatching() {
        if (opened != nullptr) {
            opened->setEnabled(false);
            opened->deleteLater();
            opened = nullptr;
        }
        if (confirm != nullptr) {
            confirm->stop();
            confirm->deleteLater();
            confirm = nullptr;
        }
        if (watch >= 0) {
            close(watch);
            watch = -1;
        }
    }

    // Only the first call acts; later results, such as a finished signal after the timer already
    // decided, are ignored.
    void Decide(LaunchOutcome outcome) {
        if (decided) {
            return;
        }
        decided = true;
        StopWatching();
        // After the decision the process's signals reach no lambda, so an errorOccurred or
        // finished arriving later cannot decide again.
        QObject::disconnect(process, nullptr, nullptr, nullptr);
        if (outcome == LaunchOutcome::Started && process->state() != QProcess::NotRunning) {
            // The installer runs in this process (pkexec replaced itself with it): it must
            // outlive the client, so the process object is let go, never ended.
        } else {
            process->deleteLater();
        }
        process = nullptr;
        // The callback is moved out before it is called, so the record keeps no copy of it.
        if (Done call = std::move(done)) {
            call(outcome);
        }
    }
};

CPkexecLauncher::CPkexecLauncher() = default;

// Three cases: nothing undecided means nothing to do; a confirmed open is treated as a start;
// otherwise pkexec is stopped. The callback is cleared first, so no outcome reaches an owner that
// is going away.
CPkexecLauncher::~CPkexecLauncher() {
    if (!m_run || m_run->decided) {
        return;
    }
    // The owner ends while the authorisation is still asked for: nobody waits for the answer
    // any more, and an installer must not start behind a window that is gone.
    m_run->done = nullptr;
    if (m_run->confirm != nullptr && m_run->confirm->isActive()) {
        m_run->Decide(LaunchOutcome::Started);  // already running: let it be
        return;
    }
    m_run->StopWatching();
    m_run->decided = true;
    QObject::disconnect(m_run->process, nullptr, nullptr, nullptr);
    delete m_run->process;  // ends pkexec and its dialog
    m_run->process = nullptr;
}

// A second Start while one is undecided reports NotLaunched at once and leaves the running attempt
// alone.
void CPkexecLauncher::Start(const QString& program, const QStringList& arguments, Done done) {
    if (m_run && !m_run->decided) {
        WriteLog(QStringLiteral("An installer is already being started"));
        done(LaunchOutcome::NotLaunched);
        return;
    }
    auto run = std::make_shared<Run>();
    m_run = run;
    run->done = std::move(done);
    // IN_NONBLOCK lets the read loop below stop when the queue is empty; IN_CLOEXEC keeps the
    // descriptor out of pkexec.
    run->watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (run->watch >= 0 &&
        inotify_add_watch(run->watch, QFile::encodeName(program).constData(), IN_OPEN) < 0) {
        close(run->watch);
        run->watch = -1;
    }
    // Without a watch no timer or notifier is made, and only pkexec's exit status decides.
    if (run->watch < 0) {
        WriteLog(QStringLiteral("Cannot watch the installer's start; waiting for pkexec to end"));
    }

    run->process = new QProcess();
    QProcess* process = run->process;
    process->setProgram(QStringLiteral("pkexec"));
    // pkexec runs its first argument as the program, so the helper path comes first, then its own
    // arguments.
    process->setArguments(QStringList{program} + arguments);
    // Nothing of the installer's may depend on this client staying alive.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());

    // The timer and notifier are connected with the process as context object, so their handlers
    // are dropped when the process is deleted.
    if (run->watch >= 0) {
        run->confirm = new QTimer();
        run->confirm->setSingleShot(true);
        QObject::connect(run->confirm, &QTimer::timeout, process,
                         [run] { run->Decide(LaunchOutcome::Started); });
        run->opened = new QSocketNotifier(run->watch, QSocketNotifier::Read);
        QObject::connect(run->opened, &QSocketNotifier::activated, process, [run] {
            // The loop drains every pending event; each record is an inotify_event header followed
            // by `len` bytes of name, which is why `at` advances by both.
            alignas(inotify_event) char buffer[4096];
            bool opened = false;
            ssize_t n = 0;
            while ((n = read(run->watch, buffer, sizeof(buffer))) > 0) {
                for (char* at = buffer; at < buffer + n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    opened = opened || (event->mask & IN_OPEN) != 0;
                    at += sizeof(inotify_event) + event->len;
                }
            }
            // Only the first open starts the timer; the notifier is then disabled, so later opens
            // do not restart it. When kConfirmMs passes with pkexec still running, the timer
            // decides Started.
            if (opened && run->confirm != nullptr && !run->confirm->isActive()) {
                WriteLog(QStringLiteral("The installer is being executed"));
                run->opened->setEnabled(false);
                run->confirm->start(kConfirmMs);
            }
        });
    }
    // Only FailedToStart decides here; a crash is reported through finished, which handles it.
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [run](QProcess::ProcessError error) {
                         if (error == QProcess::FailedToStart) {
                             WriteLog(QStringLiteral("pkexec could not be started: ") +
                                      run->process->errorString());
                             run->Decide(LaunchOutcome::NotLaunched);
                         }
                     });
    // Example: status 126 gives Dismissed, kHelperRefused gives Refused, 127 gives NotAuthorised,
    // and 0 or any other status gives Started.
    QObject::connect(
        process, &QProcess::finished, process, [run](int code, QProcess::ExitStatus status) {
            if (status == QProcess::CrashExit) {
                const bool ran = run->confirm != nullptr && run->confirm->isActive();
                WriteLog(QStringLiteral("pkexec ended by a signal"));
                run->Decide(ran ? LaunchOutcome::Started : LaunchOutcome::NotAuthorised);
                return;
            }
            WriteLog(QStringLiteral("pkexec ended with status %1").arg(code));
            if (code == kPkexecDismissed) {
                run->Decide(LaunchOutcome::Dismissed);
            } else if (code == kHelperRefused) {
                run->Decide(LaunchOutcome::Refused);
            } else if (code == kPkexecFailed) {
                run->Decide(LaunchOutcome::NotAuthorised);
            } else {
                // Any other status is the installer's own: it ran.
                run->Decide(LaunchOutcome::Started);
            }
        });
    // Started only after every connection is made, so an early FailedToStart or finished is not
    // missed.
    process->start();
}

std::optional<QByteArray> DecodeUpdateKey(const QString& base64) {
    return DecodeEd25519PublicKey(base64);
}

// A 64-byte file is taken as a raw signature. Otherwise it must be base64 decoding to exactly 64
// bytes, for example 88 characters with padding. Surrounding whitespace is trimmed and any invalid
// character rejects it.
std::optional<QByteArray> DecodeSignature(const QByteArray& file) {
    if (file.size() == kSignatureSize) {
        return file;
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(file.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded && decoded.decoded.size() == kSignatureSize) {
        return decoded.decoded;
    }
    return std::nullopt;
}

namespace {

// libcrypto is loaded at the first signature check, not at every start of the programs: an
// update is rare, and the library is among the largest the programs would otherwise load.
constexpr char kCryptoLibrary[] = "libcrypto.so.3";

// Each pointer's type is taken from the OpenSSL header, so a bound function cannot be called with
// the wrong prototype.
struct CryptoApi {
    decltype(&EVP_PKEY_new_raw_public_key) newRawPublicKey;
    decltype(&EVP_PKEY_free) keyFree;
    decltype(&EVP_MD_CTX_new) contextNew;
    decltype(&EVP_MD_CTX_free) contextFree;
    decltype(&EVP_DigestVerifyInit) verifyInit;
    decltype(&EVP_DigestVerify) verify;
};

// The functions, or null when the library cannot be loaded (logged once).
const CryptoApi* Crypto() {
    // The static local is initialised once; a failed load is cached as null, so it is neither
    // retried nor logged again.
    static const CryptoApi* api = []() -> const CryptoApi* {
        CLibraryLoader library(kCryptoLibrary, [](const QString& problem) {
            WriteLog(QStringLiteral("Signatures cannot be checked: ") + problem);
        });
        if (!library.Opened()) {
            return nullptr;
        }
        // Static, so the pointer returned outlives this lambda.
        static CryptoApi loaded;
        library.Bind(loaded.newRawPublicKey, "EVP_PKEY_new_raw_public_key");
        library.Bind(loaded.keyFree, "EVP_PKEY_free");
        library.Bind(loaded.contextNew, "EVP_MD_CTX_new");
        library.Bind(loaded.contextFree, "EVP_MD_CTX_free");
        library.Bind(loaded.verifyInit, "EVP_DigestVerifyInit");
        library.Bind(loaded.verify, "EVP_DigestVerify");
        // If Complete() is false, callers get null, just as when the library cannot be opened.
        return library.Complete() ? &loaded : nullptr;
    }();
    return api;
}

}  // namespace

// Sizes are checked before libcrypto is loaded. Ed25519 takes no separate digest, hence the null
// digest in the init and the one-shot EVP_DigestVerify; only a return of 1 counts, and errors are
// false.
bool VerifyEd25519(const QByteArray& data, const QByteArray& signature, const QByteArray& rawKey) {
    if (rawKey.size() != kKeySize || signature.size() != kSignatureSize) {
        return false;
    }
    const CryptoApi* crypto = Crypto();
    if (crypto == nullptr) {
        return false;  // never taken for a valid signature
    }
    // The unique_ptrs free the key and the context on every return path.
    std::unique_ptr<EVP_PKEY, decltype(crypto->keyFree)> key(
        crypto->newRawPublicKey(EVP_PKEY_ED25519, nullptr,
                                reinterpret_cast<const unsigned char*>(rawKey.constData()),
                                rawKey.size()),
        crypto->keyFree);
    std::unique_ptr<EVP_MD_CTX, decltype(crypto->contextFree)> context(crypto->contextNew(),
                                                                       crypto->contextFree);
    if (!key || !context ||
        crypto->verifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return crypto->verify(
               context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
               signature.size(), reinterpret_cast<const unsigned char*>(data.constData()),
               data.size()) == 1;
}

// The callback receives one result on every path, either directly or through the launcher. A
// missing installer removes only the signature.
void InstallUpdate(const QString& installerPath, const QString& signaturePath,
                   const QString& updateKey, IInstallerLauncher& launcher,
                   std::function<void(const InstallResult&)> done) {
    if (updateKey.trimmed().isEmpty()) {
        RemoveDownload(installerPath, signaturePath);
        done(Refuse(InstallOutcome::NoKey, QStringLiteral("no update key is configured")));
        return;
    }
    const std::optional<QByteArray> key = DecodeUpdateKey(updateKey);
    if (!key) {
        RemoveDownload(installerPath, signaturePath);
        done(Refuse(InstallOutcome::BadKey, QStringLiteral("the update key is not valid")));
        return;
    }
    const std::optional<QByteArray> installer = ReadWholeFile(installerPath);
    if (!installer) {
        QFile::remove(signaturePath);
        done(Refuse(InstallOutcome::MissingInstaller,
                    QStringLiteral("the downloaded installer is missing")));
        return;
    }
    const std::optional<QByteArray> signatureFile = ReadWholeFile(signaturePath);
    const std::optional<QByteArray> signature =
        signatureFile ? DecodeSignature(*signatureFile) : std::nullopt;
    if (!signature) {
        RemoveDownload(installerPath, signaturePath);
        done(Refuse(InstallOutcome::MissingSignature, QStringLiteral("its signature is missing")));
        return;
    }
    if (!VerifyEd25519(*installer, *signature, *key)) {
        RemoveDownload(installerPath, signaturePath);
        done(Refuse(InstallOutcome::BadSignature, QStringLiteral("its signature does not match")));
        return;
    }
    const QString helper = InstallHelperPath();
    WriteLog(QStringLiteral("Asking for the rights to install the verified installer ") +
             installerPath);
    launcher.Start(
        helper, {installerPath, signaturePath, QStringLiteral("/NORESTART")},
        [installerPath, signaturePath, done = std::move(done)](LaunchOutcome outcome) {
            // On Dismissed, NotAuthorised and NotLaunched the verified download is kept in place.
            if (outcome == LaunchOutcome::Started || outcome == LaunchOutcome::Refused) {
                RemoveDownload(installerPath, signaturePath);
            }
            switch (outcome) {
                case LaunchOutcome::Started:
                    WriteLogAndNotify(QStringLiteral("Started the verified installer ") +
                                      installerPath);
                    done(InstallResult{InstallOutcome::Started, QString()});
                    return;
                // The helper's refusal of its root copy is reported as BadSignature.
                case LaunchOutcome::Refused:
                    done(Refuse(InstallOutcome::BadSignature,
                                QStringLiteral("the copy made to run as root failed the check")));
                    return;
                case LaunchOutcome::Dismissed:
                    done(
                        Refuse(InstallOutcome::Dismissed, QStringLiteral("authorisation refused")));
                    return;
                case LaunchOutcome::NotAuthorised:
                    done(Refuse(InstallOutcome::NotAuthorised, QStringLiteral("no authorisation")));
                    return;
                case LaunchOutcome::NotLaunched:
                    done(Refuse(InstallOutcome::NotStarted, QStringLiteral("it could not start")));
                    return;
            }
        });
}

// QUILLNET_INSTALL_HELPER, when set and non-empty, overrides the built-in QN_INSTALL_HELPER path.
QString InstallHelperPath() {
    const QString configured = qEnvironmentVariable("QUILLNET_INSTALL_HELPER");
    return configured.isEmpty() ? QStringLiteral(QN_INSTALL_HELPER) : configured;
}

// Removes every update-* directory in `folder`, hidden ones included, then the download itself.
void ClearStagedInstallers(const QString& folder, const QString& installerPath,
                           const QString& signaturePath) {
    const QFileInfoList copies =
        QDir(folder).entryInfoList({QStringLiteral("update-*")},
                                   QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& copy : copies) {
        // Symbolic links are skipped, so removeRecursively never removes what a link points to.
        if (!copy.isSymLink() && copy.isDir()) {
            QDir(copy.absoluteFilePath()).removeRecursively();
        }
    }
    RemoveDownload(installerPath, signaturePath);
}
