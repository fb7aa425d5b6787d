#pragma once
// One sign-in through the product's state machine and workers, run to its end on a local event
// loop, for tests that need a signed-in session or look at what a whole sign-in sent and stored.
// An account that asks for an SMS code ends the run without one.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <optional>

#include "account/SignInMachine.h"

namespace signin_run {

class LoopView : public ISignInView {
public:
    explicit LoopView(QEventLoop& loop) : m_loop(loop) {}
    std::optional<SignInSession> session;
    QString notice;
    CSignInMachine* machine = nullptr;

    void ShowBusy(bool) override {}
    void ShowNotice(const QString& text) override { notice = text; }
    void AskSmsCode(const QString&) override {
        CSignInMachine* m = machine;
        QTimer::singleShot(0, m, [m] { m->CancelSecondFactor(); });
    }
    void SignedIn(const SignInSession& s) override {
        session = s;
        m_loop.quit();
    }
    void SignInEnded() override { m_loop.quit(); }

private:
    QEventLoop& m_loop;
};

// `manual`: as the Login button (discovery always runs); else the automatic sign-in.
inline std::optional<SignInSession> SignIn(const SignInAccount& account, bool manual,
                                           QString* notice = nullptr) {
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);  // lives as long as the test process
    }
    QEventLoop loop;
    LoopView view(loop);
    SignInWorkers workers;
    CSignInMachine machine(view, workers);
    view.machine = &machine;
    if (manual) {
        machine.OnLoginCommand(account);
    } else {
        machine.StartAutomaticSignIn(account);
    }
    if (machine.State() != SignInState::Ready && machine.State() != SignInState::SignedIn) {
        loop.exec();
    }
    if (notice) {
        *notice = view.notice;
    }
    return view.session;
}

}  // namespace signin_run
