#pragma once
// Starting a downloaded installer, only after its detached Ed25519 signature has been verified
// against the deployment's update key.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// How an attempt to start an installer with administrative rights ended.
enum class LaunchOutcome {
    Started,        // the installer runs (or ran)
    Dismissed,      // the authorisation was dismissed or refused (pkexec's status 126)
    NotAuthorised,  // no authorisation could be obtained, or pkexec failed (its status 127)
    NotLaunched,    // the elevating program itself could not be started
    Refused,        // the privileged install step ran and refused the installer (status 125)
};

// Starts a program with administrative rights. The product uses pkexec; tests record the call.
class IInstallerLauncher {
public:
    using Done = std::function<void(LaunchOutcome)>;
    virtual ~IInstallerLauncher() = default;
    // Starts `program` (an absolute path) with `arguments`, without a shell and without blocking
    // the calling thread. `done` is called once, from the calling thread's event loop (or before
    // Start returns), when it is known whether the program started.
    virtual void Start(const QString& program, const QStringList& arguments, Done done) = 0;
};

// pkexec <program> <arguments...>, watched until it is known whether the program started:
// - pkexec ending with 126 or 127 is its own refusal or failure: the program did not start;
// - the program's file being opened for execution (pkexec replaces itself with it once
//   authorised) and pkexec not ending with 126 or 127 within kConfirmMs after that: started;
// - pkexec ending with kHelperRefused: the install step refused the installer (Refused);
// - pkexec ending with any other status: that is the program's own status, so it ran.
// While the authorisation dialog is open nothing is decided, however long the user takes. A
// started program keeps running after the client ends: its output goes to /dev/null and the
// process is not ended with the launcher.
class CPkexecLauncher : public IInstallerLauncher {
public:
    static constexpr int kConfirmMs = 500;
    // The status of quillnet-install-update when it ran nothing.
    static constexpr int kHelperRefused = 125;
    CPkexecLauncher();
    ~CPkexecLauncher() override;
    void Start(const QString& program, const QStringList& arguments, Done done) override;

private:
    struct Run;
    std::shared_ptr<Run> m_run;  // the attempt under way, if any
};

enum class InstallOutcome {
    Started,
    NoKey,             // the deployment has no update key: updates are never installed
    BadKey,            // the update key is not a base64 Ed25519 public key
    MissingInstaller,  // the installer file cannot be read
    MissingSignature,  // no signature file, or one that is not an Ed25519 signature
    BadSignature,      // the signature does not match the installer and key
    NotStaged,         // the verified copy could not be written
    Dismissed,         // the authorisation was dismissed or refused
    NotAuthorised,     // no authorisation could be obtained
    NotStarted,        // the elevating program could not be started
};

struct InstallResult {
    InstallOutcome outcome;
    QString text;  // for the user and the log; empty when started
};

// The raw 32-byte key from the deployment's base64 text: the bare key, or its DER
// SubjectPublicKeyInfo form. No value for anything else.
std::optional<QByteArray> DecodeUpdateKey(const QString& base64);

// The 64-byte signature from a signature file: the raw bytes or their base64 text.
std::optional<QByteArray> DecodeSignature(const QByteArray& file);

// True only when `signature` is a valid Ed25519 signature of `data` under `rawKey`.
bool VerifyEd25519(const QByteArray& data, const QByteArray& signature, const QByteArray& rawKey);

// The privileged install step (quillnet-install-update): QUILLNET_INSTALL_HELPER, else the
// installed program.
QString InstallHelperPath();

// Verifies the installer against `signaturePath` and `updateKey` (so a bad download is refused
// before anybody is asked for rights), then starts the privileged install step through the
// launcher with the installer's and the signature's paths. That step, as root, copies the
// installer into a folder only root can write, verifies the copy against the deployment file's
// key and runs it: a file the user swaps in after this check is refused there, never run.
// `done` gets the result once: at once for a refusal here, else when the launcher knows
// whether the installer started. Every refusal is logged and explained.
// Files: a download that is refused (no or a bad key, a missing or wrong signature, refused by
// the install step) is removed with its signature. Once the installer started, the downloaded
// pair is removed too. An installer that did not start for want of an authorisation keeps the
// verified download, so accepting the offer again (the About page) needs no new download.
void InstallUpdate(const QString& installerPath, const QString& signaturePath,
                   const QString& updateKey, IInstallerLauncher& launcher,
                   std::function<void(const InstallResult&)> done);

// Removes what earlier runs left under `folder`: copies staged there by earlier versions
// ("update-*" folders, never through a symbolic link) and the downloaded installer `installerPath` with its signature
// `signaturePath`. For the client's start, before any update check runs.
void ClearStagedInstallers(const QString& folder, const QString& installerPath,
                           const QString& signaturePath);
