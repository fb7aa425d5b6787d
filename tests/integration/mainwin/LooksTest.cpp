// The main window as the user sees it: every text whole in every state, the Setting page's
// empty fields idle, notices that never cover a control, long user names elided.

#include <QAccessible>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHash>
#include <QScrollBar>
#include <QStyle>
#include <cmath>

#include "ContrastCheck.h"
#include "MainWindowSupport.h"
#include "account/UpgradeOffer.h"
#include "common/ImageEdit.h"
#include "common/Palette.h"
#include "ui/MainPage.h"

using namespace mainwin_test;

namespace {

QRgb px(const QImage& img, int x, int y) {
    return img.pixel(x, y) & 0xFFFFFF;
}

// The bounding box of the pixels within `tolerance` of `colour` inside `area`.
QRect colourBox(const QImage& img, const QRect& area, QRgb colour, int tolerance) {
    QRect box;
    const QRect a = area & img.rect();
    for (int y = a.top(); y <= a.bottom(); ++y) {
        for (int x = a.left(); x <= a.right(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (std::abs(qRed(p) - qRed(colour)) <= tolerance &&
                std::abs(qGreen(p) - qGreen(colour)) <= tolerance &&
                std::abs(qBlue(p) - qBlue(colour)) <= tolerance) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return box;
}

bool buttonText(QWidget* w, QRect* rect, QFont* font, QString* text) {
    auto* b = qobject_cast<CImageButton*>(w);
    if (!b) {
        return false;
    }
    // A pixel of room on each side.
    *rect = b->TextRect().adjusted(1, 0, -1, 0);
    *font = b->TextFont();
    *text = b->text();
    return true;
}

}  // namespace

// Every label and button text of every page fits its rectangle, in every look of Connect.
TEST_F(MainWindowTest, EveryTextFitsOnEveryPageAndInEveryLook) {
    env.autoStart = false;
    UpgradeInfo info;
    info.newVersion = QStringLiteral("9.2.0");
    info.newer = true;
    info.downloadUrl = QStringLiteral("http://x/setup");
    UpgradeOffer().OnMainWindowResult(info);
    CMainDlg& w = open();
    struct Step {
        const char* name;
        std::function<void()> go;
    };
    const Step steps[] = {
        {"home-idle", [&] { click("homeButton"); }},
        {"home-connecting",
         [&] {
             w.SetConnectButtonLook(ConnectButtonLook::Connecting, QStringLiteral("Connecting"));
             w.SetConnectButtonText(QStringLiteral("Connecting..."));
         }},
        {"home-connected",
         [&] { w.SetConnectButtonLook(ConnectButtonLook::Connected, QStringLiteral("Stop")); }},
        {"setting", [&] { click("settingButton"); }},
        {"log", [&] { click("logButton"); }},
        {"about",
         [&] {
             control<CImageButton>("newVersionButton")
                 ->setText(QStringLiteral("Discover A New Version V9.2.0"));
             w.OnCommand(CSkinDialog::ID_SKIN_ABOUT);
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.go();
        QApplication::processEvents();
        shot(&w, QStringLiteral("texts-%1").arg(QLatin1String(step.name)));
        EXPECT_EQ(widget_test::textsThatDoNotFit(&w, buttonText).join(QStringLiteral("; ")),
                  QString());
    }
    UpgradeOffer().OnMainWindowResult(UpgradeInfo{});
}

// Connect's text shows whole in every look: no text ink touches the button's edges.
TEST_F(MainWindowTest, ConnectTextIsWholeInEveryLook) {
    env.autoStart = false;
    CMainDlg& w = open();
    const UiScale s = w.DialogScale();
    const struct {
        ConnectButtonLook look;
        const char* text;
        QRgb ink;
    } looks[] = {
        {ConnectButtonLook::Idle, "Connect", Palette::kWhite},
        {ConnectButtonLook::Connecting, "Connecting...", Palette::kWhite},
        {ConnectButtonLook::Connected, "Stop", Palette::kBodyText},
    };
    for (const auto& l : looks) {
        SCOPED_TRACE(l.text);
        w.SetConnectButtonLook(l.look, QString::fromLatin1(l.text));
        const QImage img = render(&w);
        // The device pixels that lie wholly inside the button (at 150 % its edges may fall in
        // the middle of one).
        const QRect g = control("connectButton")->geometry();
        const QRect button(QPoint(static_cast<int>(std::ceil(g.left() * s.dpr)),
                                  static_cast<int>(std::ceil(g.top() * s.dpr))),
                           QPoint(static_cast<int>(std::floor((g.right() + 1) * s.dpr)) - 1,
                                  static_cast<int>(std::floor((g.bottom() + 1) * s.dpr)) - 1));
        shot(&w, QStringLiteral("connect-%1").arg(static_cast<int>(l.look)));
        // The rows between the rounded corners, where only the button's own colours lie.
        const QRect ink = colourBox(
            img, button.adjusted(0, button.height() / 4, 0, -button.height() / 4), l.ink, 40);
        ASSERT_FALSE(ink.isEmpty());
        EXPECT_GE(ink.left(), button.left() + 2);
        EXPECT_LE(ink.right(), button.right() - 2);
    }
}

// Empty and unfocused, the Setting page's password fields look idle: grey border, no glow,
// also after a value was typed and the page emptied them.
TEST_F(MainWindowTest, SettingFieldsEmptyAndUnfocusedLookIdle) {
    env.autoStart = false;
    CMainDlg& w = open();
    const UiScale s = w.DialogScale();
    auto checkIdle = [&](const char* when) {
        SCOPED_TRACE(when);
        w.setFocus();
        const QImage img = render(&w);
        shot(&w, QStringLiteral("setting-fields-%1").arg(QLatin1String(when)));
        for (const char* name : {"oldPasswordEdit", "newPasswordEdit", "confirmPasswordEdit"}) {
            SCOPED_TRACE(name);
            auto* e = control<CImageEdit>(name);
            EXPECT_FALSE(e->IsActiveLook());
            const QRect r = s.ToDevice(e->geometry());
            EXPECT_EQ(px(img, r.center().x(), r.top()), Palette::kFieldBorder);
        }
    };
    click("settingButton");
    checkIdle("first");
    auto* old = control<CImageEdit>("oldPasswordEdit");
    old->setFocus();
    QTest::keyClicks(old, QStringLiteral("typed"));
    click("homeButton");
    click("settingButton");
    checkIdle("emptied");
}

// A notice never covers a control: not the title buttons, not the page title, not a page's
// controls, for a short and a long text on every page; About stays clickable under it.
TEST_F(MainWindowTest, NoticeNeverCoversAControl) {
    env.autoStart = false;
    CMainDlg& w = open();
    const UiScale s = w.DialogScale();
    const QString texts[] = {
        QStringLiteral("Wrong password"),
        QStringLiteral("2002 Request time out, please check the network and try again later")};
    const char* pages[] = {"homeButton", "settingButton", "logButton"};
    for (const char* page : pages) {
        for (const QString& text : texts) {
            SCOPED_TRACE(std::string(page) + ": " + text.toStdString());
            click(page);
            const QImage before = render(&w);
            w.ShowNotice(text, NoticeStyle::Error);
            QApplication::processEvents();
            const QImage after = render(&w);
            shot(&w, QStringLiteral("notice-%1-%2").arg(QLatin1String(page)).arg(text.size()));
            const QRect bar = notice()->geometry();
            ASSERT_TRUE(notice()->isVisible());
            for (QWidget* c : w.findChildren<QWidget*>()) {
                if (c == notice() || !c->isVisible() || c->parentWidget() != &w) {
                    continue;
                }
                EXPECT_FALSE(bar.intersects(c->geometry()))
                    << c->objectName().toStdString() << " is covered";
            }
            // Every title button looks the same as before and takes the click.
            for (int i = 0; i < w.TitleButtonCount(); ++i) {
                QWidget* b = w.TitleButton(i);
                const QRect d = s.ToDevice(b->geometry());
                EXPECT_EQ(before.copy(d), after.copy(d)) << i;
                EXPECT_EQ(w.childAt(b->geometry().center()), b) << i;
            }
            // The notice's text shows whole, at a readable size: on one line, or wrapped onto
            // lines that all fit the bar.
            const QFont font = notice()->TextFont();
            EXPECT_GE(QFontInfo(font).pixelSize(), CImageButtonAutoOffStyles::kMinReadablePixels);
            const QRectF room(QPointF(0, 0), QSizeF(notice()->TextRect().size()) / s.dpr);
            const QRectF used = QFontMetricsF(font).boundingRect(room, Qt::TextWordWrap, text);
            EXPECT_LE(used.width(), room.width());
            EXPECT_LE(used.height(), room.height());
            w.HideNotice();
        }
    }
    // About, found where the user clicks, opens its page while an error shows.
    click("settingButton");
    w.ShowNotice(texts[1], NoticeStyle::Error);
    QWidget* about = nullptr;
    for (int i = 0; i < w.TitleButtonCount(); ++i) {
        if (w.TitleButton(i)->accessibleName() == QStringLiteral("About")) {
            about = w.TitleButton(i);
        }
    }
    ASSERT_NE(about, nullptr);
    QWidget* hit = w.childAt(about->geometry().center());
    ASSERT_NE(hit, nullptr);
    QTest::mouseClick(hit, Qt::LeftButton);
    EXPECT_EQ(w.CurrentPage(), CMainDlg::PageAbout);
}

// A long user name is elided at its end under the avatar and shown whole in the tooltip.
TEST_F(MainWindowTest, LongUserNameIsElidedWithItsWholeNameAsTooltip) {
    env.autoStart = false;
    WriteProfileString(kSettingsSection, QStringLiteral("Username"),
                       QStringLiteral("christopher.montgomery-wellington@example.com"));
    CMainDlg& w = open();
    const UiScale s = w.DialogScale();
    auto* name = control<QLabel>("userName");
    const QString whole = QStringLiteral("christopher.montgomery-wellington");
    EXPECT_TRUE(name->text().startsWith(QStringLiteral("christ")));
    EXPECT_TRUE(name->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(name->toolTip(), whole);
    EXPECT_EQ(name->accessibleName(), whole);
    const QImage img = render(&w);
    shot(&w, QStringLiteral("long-user-name"));
    const QRect r = s.ToDevice(name->geometry());
    const QRect ink = colourBox(img, r, Palette::kWhite, 60);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_GT(ink.left(), r.left());
    EXPECT_LT(ink.right(), r.right());
    EXPECT_EQ(widget_test::textsThatDoNotFit(&w, buttonText).join(QStringLiteral("; ")), QString());
}

// The "NEW" badge follows the version text and covers none of it.
TEST_F(MainWindowTest, NewBadgeFollowsTheVersionText) {
    env.autoStart = false;
    UpgradeInfo info;
    info.newVersion = QStringLiteral("9.2.0");
    info.newer = true;
    info.downloadUrl = QStringLiteral("http://x/setup");
    UpgradeOffer().OnMainWindowResult(info);
    CMainDlg& w = open();
    auto* b = control<CImageButton>("newVersionButton");
    b->setText(QStringLiteral("Discover A New Version V9.2.0"));
    w.OnCommand(CSkinDialog::ID_SKIN_ABOUT);
    const UiScale s = w.DialogScale();
    const QImage img = render(b);
    shot(&w, QStringLiteral("about-new-badge"));
    const QRect badge(b->ImageOffset(), b->ImageSize());
    // The text's ink (dark on the page colour) ends before the badge starts.
    const QRect text =
        widget_test::inkBox(img, QRect(0, 0, badge.left(), img.height()), Palette::kContent, 60);
    ASSERT_FALSE(text.isEmpty());
    EXPECT_LT(text.right(), badge.left() - 1);
    EXPECT_LE(QFontMetricsF(b->TextFont()).horizontalAdvance(b->text()) * s.dpr,
              b->TextRect().width());
    EXPECT_LE(badge.right(), img.width() - 1);
    UpgradeOffer().OnMainWindowResult(UpgradeInfo{});
}

// The main window through Qt's accessibility interfaces: its title and icon, the names and
// roles of its controls, captions as buddies, fields described, and the tab order from the
// title buttons through the panel to the page.
TEST_F(MainWindowTest, AccessibleNamesRolesAndTabOrder) {
    env.autoStart = false;
    CMainDlg& w = open();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("QuillNET"));
    EXPECT_FALSE(w.windowIcon().isNull());
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(&w);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->text(QAccessible::Name), QStringLiteral("QuillNET"));
    click("settingButton");
    const struct {
        const char* object;
        QAccessible::Role role;
        const char* name;
        const char* description;
    } table[] = {
        {"titleButton1", QAccessible::Button, "Close", nullptr},
        {"titleButton2", QAccessible::Button, "Minimize", nullptr},
        {"titleButton3", QAccessible::Button, "About", nullptr},
        {"homeButton", QAccessible::Button, "Home", nullptr},
        {"settingButton", QAccessible::Button, "Setting", nullptr},
        {"logButton", QAccessible::Button, "Log", nullptr},
        {"signOutButton", QAccessible::Button, "Sign out", nullptr},
        {"oldPasswordEdit", QAccessible::EditableText, "Old Password",
         "The password you sign in with now"},
        {"newPasswordEdit", QAccessible::EditableText, "New Password",
         "The password you want from now on"},
        {"confirmPasswordEdit", QAccessible::EditableText, "Confirm Password",
         "The new password once more"},
        {"saveButton", QAccessible::Button, "Save Changes", nullptr},
        {"autostartCheck", QAccessible::CheckBox, "Start QuillNET when I log in",
         "Opens this window each time you log in to the desktop"},
        {"userName", QAccessible::StaticText, "alice", nullptr},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.object);
        QWidget* c = control(row.object);
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), row.role);
        EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8(row.name));
        if (row.description) {
            EXPECT_EQ(a->text(QAccessible::Description), QString::fromUtf8(row.description));
        }
        if (row.role == QAccessible::EditableText) {
            EXPECT_TRUE(a->text(QAccessible::Value).isEmpty());
        }
    }
    for (const char* caption :
         {"oldPasswordCaption", "newPasswordCaption", "confirmPasswordCaption"}) {
        EXPECT_NE(control<QLabel>(caption)->buddy(), nullptr) << caption;
    }
    // Tab order of the Setting page, round from the first title button.
    QStringList order;
    QWidget* first = control("titleButton3");
    QWidget* c = first;
    do {
        if ((c->focusPolicy() & Qt::TabFocus) && c->isVisibleTo(&w) && c != &w) {
            order << c->objectName();
        }
        c = c->nextInFocusChain();
    } while (c != first && order.size() < 50);
    EXPECT_EQ(order.join(QLatin1Char(' ')),
              QStringLiteral("titleButton3 titleButton2 titleButton1 homeButton settingButton "
                             "logButton signOutButton oldPasswordEdit newPasswordEdit "
                             "confirmPasswordEdit saveButton autostartCheck"));
}

// About, minimise and close are reached with Tab and pressed with Space.
TEST_F(MainWindowTest, TitleButtonsAreReachedByKeyboard) {
    env.autoStart = false;
    CMainDlg& w = open();
    QApplication::setActiveWindow(&w);
    control("homeButton")->setFocus(Qt::TabFocusReason);
    // Backwards from Home: the title buttons come before the panel.
    QWidget* about = control("titleButton3");
    for (int i = 0; i < 5 && QApplication::focusWidget() != about; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    }
    ASSERT_EQ(QApplication::focusWidget(), about);
    QTest::keyClick(about, Qt::Key_Space);
    EXPECT_EQ(w.CurrentPage(), CMainDlg::PageAbout);
    QWidget* minimise = control("titleButton2");
    QTest::keyClick(about, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), minimise);
    QTest::keyClick(minimise, Qt::Key_Space);
    EXPECT_TRUE(w.windowState() & Qt::WindowMinimized);
}

// The tray's picture and tooltip follow the connection state.
TEST_F(MainWindowTest, TrayShowsTheConnectionState) {
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.Engine();
    const struct {
        const char* step;
        std::function<void()> go;
        CTrayIcon::State state;
        const char* tip;
        QRgb badge;
    } steps[] = {
        {"start", [] {}, CTrayIcon::State::Connecting, "QuillNET: Connecting: asking for a session",
         0xFFAA00},
        {"connected", [&] { workers->connectPosts[0](0, QString()); }, CTrayIcon::State::Connected,
         "QuillNET: Connected", 0x61A75A},
        {"stopped", [&] { click("connectButton"); }, CTrayIcon::State::NotConnected,
         "QuillNET: Not connected", 0x7A8085},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.go();
        ASSERT_TRUE(waitUntil([&] {
            return tray()->CurrentState() == s.state && tray()->ToolTip() == QString::fromUtf8(s.tip);
        })) << tray()->ToolTip().toStdString();
        const QImage icon = tray()->Icon().pixmap(QSize(64, 64), 1.0).toImage();
        ASSERT_EQ(icon.size(), QSize(64, 64));
        // The state badge's centre, bottom right.
        EXPECT_EQ(px(icon, 48, 41), s.badge);
        widget_test::saveShot(g_shotDir, icon,
                              QStringLiteral("tray-%1").arg(QLatin1String(s.step)));
    }
    (void)engine;
}

// Under a dark Fusion theme and a large desktop font the window keeps the product's colours
// and sizes: the new-version text stays dark on the page, the Log page's scroll bars light,
// and every text still fits.
TEST_F(MainWindowTest, DarkThemeAndLargeFontChangeNothing) {
    env.autoStart = false;
    const QString oldStyle = QApplication::style()->name();
    const QPalette oldPalette = QApplication::palette();
    const QFont oldFont = QApplication::font();
    QApplication::setStyle(QStringLiteral("Fusion"));
    QPalette dark;
    for (auto role : {QPalette::Window, QPalette::Button, QPalette::Base, QPalette::AlternateBase,
                      QPalette::ToolTipBase}) {
        dark.setColor(role, QColor(0x35, 0x35, 0x35));
    }
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                      QPalette::ToolTipText, QPalette::BrightText}) {
        dark.setColor(role, Qt::white);
    }
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    QApplication::setPalette(dark);
    QFont big = oldFont;
    big.setPointSize(22);
    QApplication::setFont(big);

    UpgradeInfo info;
    info.newVersion = QStringLiteral("9.2.0");
    info.newer = true;
    info.downloadUrl = QStringLiteral("http://x/setup");
    UpgradeOffer().OnMainWindowResult(info);
    CMainDlg& w = open();
    const UiScale s = w.DialogScale();
    for (int i = 0; i < 60; ++i) {
        WriteLogAndNotify(QStringLiteral("line %1 ").arg(i) + QString(120, QLatin1Char('x')));
    }
    ASSERT_TRUE(waitUntil([&] { return logList()->Count() >= 60; }));

    auto* b = control<CImageButton>("newVersionButton");
    b->setText(QStringLiteral("Discover A New Version V9.2.0"));
    w.OnCommand(CSkinDialog::ID_SKIN_ABOUT);
    QImage img = render(&w);
    shot(&w, QStringLiteral("dark-about"));
    // The text (left of the badge) is drawn in the body colour, nothing in it white.
    QRect text = s.ToDevice(b->geometry());
    text.setRight(text.left() + b->ImageOffset().x() - 1);
    EXPECT_FALSE(colourBox(img, text, Palette::kBodyText, 40).isEmpty());
    EXPECT_TRUE(colourBox(img, text, Palette::kWhite, 8).isEmpty());
    EXPECT_EQ(widget_test::textsThatDoNotFit(&w, buttonText).join(QStringLiteral("; ")), QString());

    click("logButton");
    img = render(&w);
    shot(&w, QStringLiteral("dark-log"));
    for (QScrollBar* bar : {logList()->verticalScrollBar(), logList()->horizontalScrollBar()}) {
        ASSERT_TRUE(bar->isVisible());
        const QRect r = s.ToDevice(QRect(bar->mapTo(&w, QPoint(0, 0)), bar->size()));
        qint64 grey = 0, n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            for (int x = r.left(); x <= r.right(); ++x) {
                grey += qGray(img.pixel(x, y));
                ++n;
            }
        }
        EXPECT_GT(grey / std::max<qint64>(1, n), 150) << "a dark scroll bar";
    }
    // The list stays light: its most common colour is its light background.
    const QRect list = s.ToDevice(
        QRect(logList()->viewport()->mapTo(&w, QPoint(0, 0)), logList()->viewport()->size()));
    QHash<QRgb, int> counts;
    for (int y = list.top(); y <= list.bottom(); ++y) {
        for (int x = list.left(); x <= list.right(); ++x) {
            ++counts[px(img, x, y)];
        }
    }
    QRgb common = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > counts.value(common)) {
            common = it.key();
        }
    }
    EXPECT_GT(qGray(common), 200);
    for (const char* page : {"homeButton", "settingButton"}) {
        click(page);
        shot(&w, QStringLiteral("dark-%1").arg(QLatin1String(page)));
        EXPECT_EQ(widget_test::textsThatDoNotFit(&w, buttonText).join(QStringLiteral("; ")),
                  QString());
        // Every text and field border keeps its contrast under the dark theme.
        EXPECT_EQ(widget_test::ContrastProblems(QStringLiteral("dark %1").arg(QLatin1String(page)),
                                                &w, render(&w)),
                  "");
    }
    window.reset();
    UpgradeOffer().OnMainWindowResult(UpgradeInfo{});
    QApplication::setStyle(oldStyle);
    QApplication::setPalette(oldPalette);
    QApplication::setFont(oldFont);
}
