#pragma once
// Starting a downloaded installer, only after its detached Ed25519 signature has been verified
// against the deployment's update key.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// Starts a program with administrative rights. The product uses pkexec; tests record the call.
class IInstallerLauncher {
public:
    virtual ~IInstallerLauncher() = default;
    // Starts `program` (an absolute path) with `arguments`, without a shell and without waiting
    // for it. True when it could be started.
    virtual bool Start(const QString& program, const QStringList& arguments) = 0;
};

// pkexec <program> <arguments...>, detached.
class CPkexecLauncher : public IInstallerLauncher {
public:
    bool Start(const QString& program, const QStringList& arguments) override;
};

enum class InstallOutcome {
    Started,
    NoKey,             // the deployment has no update key: updates are never installed
    BadKey,            // the update key is not a base64 Ed25519 public key
    MissingInstaller,  // the installer file cannot be read
    MissingSignature,  // no signature file, or one that is not an Ed25519 signature
    BadSignature,      // the signature does not match the installer and key
    NotStaged,         // the verified copy could not be written
    NotStarted,        // the launcher could not start it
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

// Reads the installer once, verifies those bytes against `signaturePath` and `updateKey`, writes
// exactly the verified bytes to a fresh private file and starts that one, so no file can be
// swapped in between the check and the start. Every refusal is logged and explained.
InstallResult InstallUpdate(const QString& installerPath, const QString& signaturePath,
                            const QString& updateKey, IInstallerLauncher& launcher);
