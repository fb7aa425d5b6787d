/*
 * Keeps the last check result and turns window results and timers into dialog and timer actions.
 * The shownAtSignIn mark links OnSignInResult to ShowUpgrade, so a result already offered at
 * sign-in is not offered again automatically.
 */
#include "account/UpgradeOffer.h"

#include <algorithm>
#include <limits>

bool CUpgradeOffer::OnSignInResult(const UpgradeInfo& info) {
    m_last = info;
    if (info.newer && !info.ignore) {
        m_last->shownAtSignIn = true;
        return true;
    }
    return false;
}

void CUpgradeOffer::OnMainWindowResult(const UpgradeInfo& info) {
    const bool shown = m_last && m_last->shownAtSignIn;
    m_last = info;
    // The mark carries over even when the new result differs from the one offered at sign-in.
    m_last->shownAtSignIn = shown;
}

CUpgradeOffer::Actions CUpgradeOffer::OnOfferTimer() {
    std::optional<QString> buttonText;
    if (m_last && m_last->newer && !m_last->ignore) {
        buttonText = NewVersionTitle(m_last->newVersion);
    }
    Actions actions = ShowUpgrade(false);
    actions.aboutButtonText = buttonText;
    return actions;
}

CUpgradeOffer::Actions CUpgradeOffer::ShowUpgrade(bool onDemand) {
    Actions actions;
    actions.stopPeriodicTimer = true;
    if (!m_last) {
        return actions;
    }
    if (m_last->newer && !m_last->ignore && (!m_last->shownAtSignIn || onDemand)) {
        // Clearing the mark lets the next automatic offer show this result again.
        m_last->shownAtSignIn = false;
        actions.showDialog = true;
    }
    actions.startPeriodicTimer = true;
    // A timer period is a 32-bit count of milliseconds: a longer period waits as long as one can.
    constexpr int kMinute = 60000;
    // Example: 600 minutes gives 36,000,000 ms; any period above 35791 minutes is capped at
    // 2,147,460,000 ms.
    actions.periodicTimerMs =
        std::min(m_last->checkPeriod, std::numeric_limits<int>::max() / kMinute) * kMinute;
    return actions;
}

CUpgradeOffer& UpgradeOffer() {
    static CUpgradeOffer offer;
    return offer;
}

QString NewVersionTitle(const QString& version) {
    return QStringLiteral("Discover A New Version V%1").arg(version);
}
