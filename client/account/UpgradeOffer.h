#pragma once
// When the new-version dialog is offered. The windows drive this with their results and
// timers and carry out the actions it returns.

#include <QString>

#include <optional>

#include "account/UpgradeInfo.h"

class CUpgradeOffer {
public:
    static constexpr int kPeriodicTimerId = 1002;
    static constexpr int kOfferTimerId = 1004;
    static constexpr int kOfferDelayMs = 1000;

    struct Actions {
        bool stopPeriodicTimer = false;
        bool showDialog = false;  // run the new-version dialog on a copy of Last()
        bool startPeriodicTimer = false;
        int periodicTimerMs = 0;                 // the check period in milliseconds
        std::optional<QString> aboutButtonText;  // new text of the About page's button
    };

    // A result reached the sign-in dialog: it becomes the last result; true when the dialog
    // should offer it now (newer and not ignored), which marks it as shown at sign-in.
    bool OnSignInResult(const UpgradeInfo& info);

    // A result reached the main window: it becomes the last result, keeping the shown-at-sign-in
    // mark. The window then starts kOfferTimerId for kOfferDelayMs.
    void OnMainWindowResult(const UpgradeInfo& info);

    // kOfferTimerId expired (the window stops it): the About button's text when there is a
    // newer, not ignored version, and an automatic offer.
    Actions OnOfferTimer();

    // Offers the last result: automatically (onDemand false) only when the sign-in dialog did
    // not already offer it; on demand (the About page's button) anyway. Never for an ignored or
    // not newer result. Re-arms the periodic check whenever there is a result.
    Actions ShowUpgrade(bool onDemand);

    const std::optional<UpgradeInfo>& Last() const { return m_last; }

private:
    std::optional<UpgradeInfo> m_last;
};

// The one record of the whole client.
CUpgradeOffer& UpgradeOffer();

// "Discover A New Version V%s".
QString NewVersionTitle(const QString& version);
