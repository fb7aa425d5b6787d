// The main window from the keyboard: the Connect button keeps the focus through its changes of
// look, so the next Space reaches it again (and not the title bar's About).

#include "MainWindowSupport.h"

using namespace mainwin_test;

namespace {
std::string Name(const QWidget* w) {
    return w ? w->objectName().toStdString() : std::string("(none)");
}
}  // namespace

TEST_F(MainWindowTest, SpaceOnConnectKeepsTheFocusForTheNextSpace) {
    env.autoStart = false;
    CMainDlg& w = open();
    QApplication::setActiveWindow(&w);
    ConnectionStateMachine* engine = w.Engine();
    ASSERT_NE(engine, nullptr);
    QWidget* button = control("connectButton");
    button->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), button);

    struct Step {
        const char* name;
        std::function<void()> before;  // what happens before the Space
        ConnectionState after;         // the engine's state after the Space
    };
    const Step steps[] = {
        {"Space connects", [] {}, ConnectionState::Connecting},
        {"Space cancels connecting", [] {}, ConnectionState::Idle},
        {"Space connects again", [] {}, ConnectionState::Connecting},
        {"Space stops the connection",
         [&] {
             workers->connectPosts.back()(0, QString());
             ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Connected; }));
         },
         ConnectionState::Idle},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.before();
        QWidget* focused = QApplication::focusWidget();
        ASSERT_EQ(focused, button) << Name(focused);
        QTest::keyClick(focused, Qt::Key_Space);
        // The status line, tray and announcement follow at the end of the event loop's turn.
        QApplication::processEvents();
        QApplication::processEvents();
        EXPECT_EQ(engine->State(), s.after);
        EXPECT_EQ(w.CurrentPage(), CMainDlg::PageHome);
        focused = QApplication::focusWidget();
        EXPECT_NE(focused, control("titleButton3")) << "About has the focus";
        EXPECT_EQ(focused, button) << Name(focused);
    }
}
