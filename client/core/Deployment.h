#pragma once

// The values one deployment fixes: discovery hosts, the two fixed host routes, the dialer, and
// what the client tells the orchestrator about itself. Read from the file named by
// $QUILLNET_DEPLOYMENT, else /etc/quillnet/deployment.conf, section [Deployment].

#include <QByteArray>
#include <QString>

#include <optional>

struct DeploymentConfig {
    QString discoveryUrl, discoveryBackupUrl, fixedHost1, fixedHost2;
    QString dialer;           // "networkmanager" or "simulated"
    QString model;            // default "windows"
    QString updatePublicKey;  // base64 Ed25519; empty = never install updates
    QString privacyPolicyUrl;
    // What the dial uses when the connect answer names no IPsec account or pre-shared key
    // (DefaultIpsecName, DefaultIpsecPassword, DefaultPsk). No credential is built in: the
    // values come from the deployment file alone. Each is optional, for an orchestrator that
    // always sends its own; an attempt that ends up without a value is refused before anything
    // is dialled (see CheckTunnelValues).
    QString defaultIpsecName, defaultIpsecPassword, defaultPsk;
    QString path;  // the file it was read from
};

// The raw 32-byte Ed25519 public key of an UpdatePublicKey text: the bare key in base64, or its
// DER SubjectPublicKeyInfo form (`openssl pkey -pubout -outform DER | base64`). No value for
// anything else.
std::optional<QByteArray> DecodeEd25519PublicKey(const QString& base64);

// The file LoadDeployment reads.
QString DeploymentFilePath();

// Reads and checks the deployment file. Required: DiscoveryUrl, DiscoveryBackupUrl (http or
// https URLs), FixedHost1, FixedHost2 (dotted IPv4 addresses), Dialer (networkmanager or
// simulated). Optional: Model (default windows), UpdatePublicKey (DecodeEd25519PublicKey),
// PrivacyPolicyUrl, DefaultIpsecName, DefaultIpsecPassword, DefaultPsk (no control
// characters). A ";" after a blank
// starts a comment. Returns false with a message naming the file and the key (or line); `out`
// is only written on success.
bool LoadDeployment(DeploymentConfig* out, QString* error);

// Parses deployment text as LoadDeployment does; `path` is used in messages and stored.
bool ParseDeployment(const QByteArray& text, const QString& path, DeploymentConfig* out,
                     QString* error);

// The values in use: loaded on first use (defaults if that fails), or what SetDeployment gave.
// Programs call LoadDeployment and SetDeployment before they start worker threads.
const DeploymentConfig& Deployment();

// Whether `text` is a dotted IPv4 address: four decimal numbers of one to three digits, each at
// most 255.
bool IsDottedIpv4(const QString& text);
void SetDeployment(const DeploymentConfig& config);
