// The main window's part in the upgrade offer: the periodic check, the offer dialog and the
// verified installer's start.
#include <QPointer>
#include <QTimer>

#include "account/UpdateInstaller.h"
#include "account/Worker.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "common/LayerDlg.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "ui/AboutPage.h"
#include "ui/MainDlg.h"
#include "ui/TrayIcon.h"
#include "ui/UiThreadSink.h"

// Upgrade offer -------------------------------------------------------------------------

void CMainDlg::StartUpgradeCheck() {
    if (!m_env.startUpgradeCheck) {
        return;
    }
    std::erase_if(m_upgradeWorkers, [](const std::unique_ptr<CWorker>& w) {
        return w->Wait(std::chrono::milliseconds(0));
    });
    auto worker =
        m_env.startUpgradeCheck(m_upgradeRequest, UiThreadSink(this, &CMainDlg::OnUpgradeResult));
    if (worker) {
        m_upgradeWorkers.push_back(std::move(worker));
    }
}

void CMainDlg::OnUpgradeResult(const WorkerMessage& m) {
    if (m.message != AccountMessage::WM_UPGRADE_RESULT || !m.upgrade || m_ended) {
        return;
    }
    UpgradeOffer().OnMainWindowResult(*m.upgrade);
    m_upgradeOfferTimer->start(CUpgradeOffer::kOfferDelayMs);
}

void CMainDlg::OnUpgradeOfferTimer() {
    m_upgradeOfferTimer->stop();
    const CUpgradeOffer::Actions actions = UpgradeOffer().OnOfferTimer();
    if (actions.aboutButtonText) {
        m_about->SetNewVersionTitle(*actions.aboutButtonText);
    }
    CarryOut(actions);
}

void CMainDlg::CarryOut(const CUpgradeOffer::Actions& actions) {
    if (actions.stopPeriodicTimer) {
        m_upgradeCheckTimer->stop();
    }
    if (actions.showDialog) {
        OfferUpgrade();
    }
    if (actions.startPeriodicTimer && !m_ended) {
        m_upgradeCheckTimer->start(actions.periodicTimerMs);
    }
}

void CMainDlg::OfferUpgrade() {
    showNormal();
    raise();
    activateWindow();
    const UpgradeInfo info = *UpgradeOffer().Last();
    auto* sheet = new CLayerDlg(this);
    sheet->show();
    const bool accepted = m_env.runUpgradeDialog && m_env.runUpgradeDialog(info, this);
    delete sheet;
    if (m_ended || !accepted || m_installing) {
        return;
    }
    WriteLogAndNotify(QStringLiteral("The path of new version is ") + DataFolder());
    // The installer is verified, then started with administrative rights while the client stays
    // connected and in the tray; the tunnel and the tray icon go only once it has started. One
    // that was refused or did not start is explained and the client goes on.
    m_installing = true;
    QPointer<CMainDlg> self(this);
    InstallUpdate(InstallerPath(), InstallerSignaturePath(), Deployment().updatePublicKey,
                  *m_env.installerLauncher, [self](const InstallResult& r) {
                      if (self) {
                          self->OnInstallResult(r);
                      }
                  });
}

void CMainDlg::OnInstallResult(const InstallResult& r) {
    m_installing = false;
    if (m_ended) {
        return;
    }
    if (r.outcome == InstallOutcome::Started) {
        if (m_engine) {
            m_engine->Shutdown();
        }
        if (m_tray) {
            m_tray->Remove();
        }
        EndWindow(IDOK);
        return;
    }
    if (!r.text.isEmpty()) {
        Notice(r.text, CImageButtonAutoOffStyles::Error);
    }
}
