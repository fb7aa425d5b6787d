#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "OrchSimProcess.h"
#include "WidgetTestHarness.h"
#include "account/SignInMachine.h"
#include "core/Deployment.h"
#include "core/SecretStore.h"
#include "core/Settings.h"

namespace signin_test {
extern QString g_shotDir;
extern double g_factor;

inline bool is100() {
    return std::fabs(g_factor - 1.0) < 0.01;
}
inline bool is200() {
    return std::fabs(g_factor - 2.0) < 0.01;
}

using widget_test::render;
using widget_test::waitUntil;

/// Saves a rendering for looking at, when the run was given a folder.
inline void shot(QWidget* w, const QString& name) {
    widget_test::saveShot(g_shotDir, render(w), name);
}

/// The visible top-level widget of type T, or null.
template <typename T>
T* visibleTopLevel() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (T* t = qobject_cast<T*>(w); t && t->isVisible()) {
            return t;
        }
    }
    return nullptr;
}

/// Runs `step` every 20 ms from the event loop (also from inside nested modal loops) until it
/// returns true; lives until the test drops it.
class Driver {
public:
    explicit Driver(std::function<bool()> step) : m_step(std::move(step)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (!m_done && m_step()) {
                m_done = true;
            }
        });
        m_timer.start(20);
    }
    bool done() const { return m_done; }

private:
    std::function<bool()> m_step;
    QTimer m_timer;
    bool m_done = false;
};

/// A sign-in that has reached its SMS step for `phoneNumber`, for the SMS dialog on its own:
/// the authentication's answer is played here, sending and verifying are the product's workers
/// against the stored AuthUrl.
class SmsStep : public ISignInView, public ISignInWorkers {
public:
    SmsStep(const QString& phoneNumber, const QString& user, const QString& customerId,
            const QString& password)
        : m_phoneNumber(phoneNumber), m_machine(*this, *this) {
        m_machine.StartAutomaticSignIn(
            {customerId, user, password,
             GetProfileString(kSettingsSection, QStringLiteral("AuthUrl"))});
        waitUntil([this] { return m_machine.State() == SignInState::SecondFactor; });
    }
    CSignInMachine& machine() { return m_machine; }
    const QString& maskedPhone() const { return m_masked; }

    void ShowBusy(bool) override {}
    void ShowNotice(const QString&) override {}
    void AskSmsCode(const QString& maskedPhone) override { m_masked = maskedPhone; }
    void SignedIn(const SignInSession&) override {}

    std::unique_ptr<CWorker> StartSignIn(std::shared_ptr<const SignInRequest>,
                                         MessageSink sink) override {
        const QString phone = m_phoneNumber;
        return std::make_unique<CWorker>(
            [phone](const MessageSink& send) {
                send(WorkerMessage{AccountMessage::WM_SECOND_FACTOR, 0, phone, {}});
            },
            std::move(sink));
    }
    std::unique_ptr<CWorker> StartSmsSend(PhoneAuthRequest request, MessageSink sink) override {
        return m_real.StartSmsSend(std::move(request), std::move(sink));
    }
    std::unique_ptr<CWorker> StartSmsVerify(PhoneAuthRequest request, MessageSink sink) override {
        return m_real.StartSmsVerify(std::move(request), std::move(sink));
    }

private:
    QString m_phoneNumber;
    QString m_masked;
    SignInWorkers m_real;
    CSignInMachine m_machine;
};

/// A fresh world per test: empty settings, secrets in memory, an orchsim (when asked for) and
/// deployment values that point discovery at it.
class SignInWorld : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_config.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
        SetProcessSecretVault(std::make_unique<SecretVault>(nullptr, [](const QString&) {}));
        WriteProfileInt(kSettingsSection, QStringLiteral("AgreePrivacyPolicy"), 1);
    }

    /// Starts orchsim with the demo world, or with a scenario (JSON object text) when given.
    void StartOrchestrator(const QByteArray& scenario = QByteArray()) {
        QStringList args;
        if (scenario.isEmpty()) {
            args << QStringLiteral("--demo");
        } else {
            const QString file = m_config.filePath(QStringLiteral("scenario.json"));
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(scenario);
            f.close();
            args << QStringLiteral("--scenario") << file;
        }
        m_orch = std::make_unique<OrchSimProcess>(args);
        UseDiscovery(m_orch->Base() + QStringLiteral("/api/mobile/v1/orchinfo"));
    }

    /// Points both discovery hosts at `url`.
    static void UseDiscovery(const QString& url) {
        DeploymentConfig d;
        d.discoveryUrl = d.discoveryBackupUrl = url;
        d.fixedHost1 = QStringLiteral("203.0.113.10");
        d.fixedHost2 = QStringLiteral("203.0.113.11");
        d.dialer = QStringLiteral("simulated");
        d.model = QStringLiteral("windows");
        d.privacyPolicyUrl = QStringLiteral("http://www.example/privacy/policy.html");
        SetDeployment(d);
    }

    /// "METHOD path" of every request orchsim received so far.
    QStringList Requests() const {
        QStringList out;
        if (m_orch) {
            for (const QJsonObject& r : m_orch->Requests()) {
                out << r.value("method").toString() + QLatin1Char(' ') + r.value("path").toString();
            }
        }
        return out;
    }

    static void Store(const QString& name, const QString& value) {
        WriteProfileString(kSettingsSection, name, value);
    }
    static QString Stored(const QString& name) { return GetProfileString(kSettingsSection, name); }

    QTemporaryDir m_config;
    std::unique_ptr<OrchSimProcess> m_orch;
};

}  // namespace signin_test
