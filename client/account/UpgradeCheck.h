#pragma once
// The update check: asks the orchestrator for a newer version and downloads its installer.

#include <QString>

#include <memory>
#include <optional>

#include "account/AccountMessages.h"
#include "account/UpgradeInfo.h"
#include "account/Worker.h"

struct UpgradeCheckRequest {
    QString authUrl;     // the stored AuthUrl
    QString ownVersion;  // the client's own version
    QString customerId;
};

// AuthUrl up to the first "api" in its path, less the character before it (normally the "/"):
// the scheme and host of the usual AuthUrl. No value when the path has no "api".
std::optional<QString> UpgradeBaseUrl(const QString& authUrl);

// "<base>/s/mobile/v1/upgrade?customerId=..&type=QuillNET&model=..&version=..", nothing encoded.
QString UpgradeCheckUrl(const QString& base, const QString& customerId, const QString& model,
                        const QString& ownVersion);

// Reads a check answer: absent texts empty, absent "ignore" false, the check period 600 when
// absent and at least 30; forced and newer by CompareVersions against ownVersion.
UpgradeInfo ParseUpgradeAnswer(const QString& answer, const QString& ownVersion);

// Where the installer and its detached signature are downloaded: the data folder.
QString InstallerPath();
QString InstallerSignaturePath();

// The check thread. With a download URL in the answer it sends WM_UPGRADE_RESULT, after
// downloading the installer and its "<url>.sig" first when the version is newer; a failed
// check, an empty URL or a failed installer download sends nothing. A deployment without an
// update key checks nothing, downloads nothing and sends nothing (logged once per process:
// updates then come from the system's package manager).
void UpgradeCheckThread(const UpgradeCheckRequest& request, const MessageSink& send);

std::unique_ptr<CWorker> StartUpgradeCheck(UpgradeCheckRequest request, MessageSink sink);
