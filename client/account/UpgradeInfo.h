#pragma once

#include <QString>

// The result of one update check. The client keeps the last one (CUpgradeOffer).
struct UpgradeInfo {
    QString currentVersion;  // the version the check was made for
    QString newVersion;      // answer "version"
    QString releaseNote;     // answer "releaseNote", escapes converted
    int checkPeriod = 600;   // minutes between checks: 600 when absent, at least 30
    QString downloadUrl;     // answer "url"
    bool forced = false;     // current version older than answer "minVersion"
    bool newer = false;      // current version older than the new version
    bool shownAtSignIn = false;
    bool ignore = false;  // answer "ignore"

    bool operator==(const UpgradeInfo&) const = default;
};
