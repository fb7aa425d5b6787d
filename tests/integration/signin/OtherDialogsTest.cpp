/*
 * Drives the sign-in, SMS verification, privacy consent and upgrade dialogs and checks them
 * through widget state, through their rendered pixels at the current UI scale, and through Qt's
 * accessibility interfaces. Pixel checks follow one pattern: take a widget's geometry, convert it
 * to device pixels with the dialog's UiScale, then sample the image from render() with Px or
 * HasColor against Palette colours. Tests built on SignInWorld use its fixture helpers for the
 * orchestrator, stored settings, discovery and screenshots, while the plain TEST cases run a
 * dialog's exec() loop and act on it from a zero-delay timer.
 */
#include <QAccessible>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTcpServer>

#include "ContrastCheck.h"
#include "SignInTestSupport.h"
#include "account/UpgradeOffer.h"
#include "common/ImageEdit.h"
#include "common/Palette.h"
#include "ui/CheckUpgradeDlg.h"
#include "ui/DlgPhoneAuth.h"
#include "ui/LoginDlg.h"
#include "ui/PrivacyPolicyDlg.h"

using namespace signin_test;

namespace {

// Drops the alpha byte so a pixel compares equal to the opaque palette colours; Rgb prints the
// three channels so that a mismatch reads as a triple instead of a raw integer.
QRgb Px(const QImage& img, QPoint p) {
    return img.pixel(p) & 0xFFFFFF;
}

std::string Rgb(QRgb c) {
    return "(" + std::to_string(qRed(c)) + "," + std::to_string(qGreen(c)) + "," +
           std::to_string(qBlue(c)) + ")";
}

void ShowActive(QWidget* w) {
    w->show();
    QApplication::setActiveWindow(w);
    w->activateWindow();
    (void)QTest::qWaitForWindowExposed(w);
    (void)QTest::qWaitForWindowActive(w);
}

// True when some pixel inside `r` (device pixels) is within `tolerance` of `color`.
bool HasColor(const QImage& img, const QRect& r, QRgb color, int tolerance) {
    // The rectangle is clipped to the image on every side, so only pixels that exist are checked
    // and an empty intersection returns false; each channel is compared on its own, so tolerance
    // 10 accepts (245,255,250) as white.
    for (int y = std::max(0, r.top()); y <= std::min(img.height() - 1, r.bottom()); ++y) {
        for (int x = std::max(0, r.left()); x <= std::min(img.width() - 1, r.right()); ++x) {
            const QRgb p = Px(img, {x, y});
            if (std::abs(qRed(p) - qRed(color)) <= tolerance &&
                std::abs(qGreen(p) - qGreen(color)) <= tolerance &&
                std::abs(qBlue(p) - qBlue(color)) <= tolerance) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

using Looks = SignInWorld;
using SmsDialog = SignInWorld;

TEST_F(Looks, SignInDialogEmptyBusyAndWithAnError) {
    CLoginDlg dlg(false);
    ShowActive(&dlg);
    const UiScale s = dlg.DialogScale();
    // The expected logo resource depends on the scale reported by is100 and is200; any other scale
    // expects the third value.
    EXPECT_EQ(dlg.LogoResource(), is100() ? 240 : is200() ? 216 : 217);
    EXPECT_TRUE(dlg.PasswordEdit()->hasFocus());
    EXPECT_EQ(dlg.PasswordEdit()->echoMode(), QLineEdit::Password);
    // The hints are painted over empty fields, never held as their values.
    EXPECT_TRUE(dlg.CustomerIdEdit()->text().isEmpty());
    EXPECT_TRUE(dlg.UserNameEdit()->text().isEmpty());
    EXPECT_EQ(dlg.CustomerIdEdit()->CueText(), QStringLiteral("Enter the customer ID"));
    EXPECT_EQ(dlg.UserNameEdit()->CueText(), QStringLiteral("Enter the username"));
    EXPECT_FALSE(dlg.NoticeBar()->isVisible());
    ASSERT_EQ(dlg.TitleButtonCount(), 1);
    // render returns device pixels, so every widget rectangle below is converted with ToDevice
    // before it is sampled.
    QImage img = render(&dlg);
    shot(&dlg, QStringLiteral("login-empty"));
    // Widget geometry holds whole widget pixels, so at 150 % and 200 % a device length may be
    // one pixel off.
    const QSize templateSize = s.FromDialogUnits(0, 0, 400, 231).size();
    EXPECT_NEAR(img.width(), templateSize.width(), 1);
    EXPECT_NEAR(img.height(), templateSize.height(), 1);
    // The rule between the green banner and the content.
    const int lineY = dlg.SeparatorY();
    // The rule's row is 101 dialog rows scaled and truncated, e.g. 151 at a y factor of 1.5; the
    // pixels directly above and below must be banner green and content colour, so at x 6 the rule
    // is exactly one device pixel thick.
    EXPECT_EQ(lineY, static_cast<int>(101 * s.y));
    EXPECT_EQ(Rgb(Px(img, {6, lineY})), Rgb(Palette::kFrame));
    EXPECT_EQ(Rgb(Px(img, {6, lineY - 1})), Rgb(Palette::kPanelGreen));
    EXPECT_EQ(Rgb(Px(img, {6, lineY + 1})), Rgb(Palette::kContent));
    // Ready Login: green with white text.
    const QRect login = s.ToDevice(dlg.LoginButton()->geometry());
    // Sampled three pixels in from the left edge at mid-height, inside the button face and clear
    // of its text.
    EXPECT_EQ(Rgb(Px(img, login.topLeft() + QPoint(3, login.height() / 2))),
              Rgb(Palette::kPanelGreen));
    // Only one near-white pixel is needed; the tolerance of 10 accepts the antialiased edges of
    // the glyphs.
    EXPECT_TRUE(HasColor(img, login, Palette::kWhite, 10));
    // The logo sits in the banner, left of the fields.
    const QRect logo = s.ToDevice(dlg.Logo()->geometry());
    EXPECT_LT(logo.bottom(), lineY);
    EXPECT_TRUE(HasColor(img, logo, Palette::kWhite, 20));

    // Busy: a sign-in whose server never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    UseDiscovery(
        QStringLiteral("http://127.0.0.1:%1/api/mobile/v1/orchinfo").arg(silent.serverPort()));
    dlg.CustomerIdEdit()->SetValue(QStringLiteral("1001"));
    dlg.UserNameEdit()->SetValue(QStringLiteral("demo"));
    dlg.PasswordEdit()->SetValue(QStringLiteral("demo1234"));
    QTest::mouseClick(dlg.LoginButton(), Qt::LeftButton);
    // The server never replies, so SigningIn() stays true long enough to render the busy look.
    ASSERT_TRUE(dlg.SigningIn());
    img = render(&dlg);
    shot(&dlg, QStringLiteral("login-busy-look"));
    EXPECT_EQ(Rgb(Px(img, login.topLeft() + QPoint(3, login.height() / 2))),
              Rgb(Palette::kLightGrey));
    EXPECT_TRUE(HasColor(img, login, Palette::kGreyBorder, 10));
    // The rectangle is shrunk by 2 on each side to leave out the border, and tolerance 0 requires
    // that not a single pure white pixel remains on the busy face.
    EXPECT_FALSE(HasColor(img, login.adjusted(2, 2, -2, -2), Palette::kWhite, 0));

    // A failure: the ready look and the error bar at the top.
    dlg.OnUserAuthResult(403, QStringLiteral("2001 Wrong username or password"));
    // After the failure the button is usable again, and the notice bar must sit above the rule and
    // be centred within 2 device pixels.
    EXPECT_TRUE(dlg.LoginButton()->isEnabled());
    ASSERT_TRUE(dlg.NoticeBar()->isVisible());
    img = render(&dlg);
    shot(&dlg, QStringLiteral("login-error-notice"));
    const QRect bar = s.ToDevice(dlg.NoticeBar()->geometry());
    EXPECT_LT(bar.bottom(), lineY);
    EXPECT_NEAR(bar.center().x(), img.width() / 2, 2);
    dlg.reject();
}

// On first launch the hints show from their first letter (a hint too long for its field is
// elided at its end), at every scale, seen in the pixels of the dialog.
TEST_F(Looks, SignInHintsShowFromTheirFirstLetter) {
    CLoginDlg dlg(false);
    ShowActive(&dlg);
    const UiScale s = dlg.DialogScale();
    const QImage img = render(&dlg);
    shot(&dlg, QStringLiteral("login-first-launch"));
    // Only the two fields that carry a hint are checked; the text area leaves out 3 device pixels
    // at the top and bottom of the field, and an empty QString from textShowsFromItsStart means
    // the hint's first letters are where they belong.
    for (CImageEdit* e : {dlg.CustomerIdEdit(), dlg.UserNameEdit()}) {
        SCOPED_TRACE(e->objectName().toStdString());
        ASSERT_TRUE(e->ShowingCue());
        const QRect field = s.ToDevice(e->geometry());
        const QRect area(field.left() + e->TextArea().left(), field.top() + 3,
                         e->TextArea().width(), field.height() - 6);
        EXPECT_EQ(widget_test::textShowsFromItsStart(img, area, e->CueText(), e->font(), s.dpr,
                                                     CImageEdit::kCueGrey, Palette::kContent),
                  QString());
    }
    dlg.reject();
}

// The three fields share one height and one text origin at every scale: the same value sits
// at the same place in each box.
TEST_F(Looks, SignInFieldsShareOneHeightAndTextOrigin) {
    CLoginDlg dlg(false);
    ShowActive(&dlg);
    const UiScale s = dlg.DialogScale();
    CImageEdit* fields[] = {dlg.CustomerIdEdit(), dlg.UserNameEdit(), dlg.PasswordEdit()};
    for (CImageEdit* e : fields) {
        // Normal echo makes the password field draw the same glyphs as the other fields, so the
        // three ink boxes can be compared; focus then moves to Login, away from every field.
        e->setEchoMode(QLineEdit::Normal);
        e->SetValue(QStringLiteral("Hg1"));
    }
    dlg.LoginButton()->setFocus();
    const QImage img = render(&dlg);
    shot(&dlg, QStringLiteral("login-field-origins"));
    QRect first;
    int firstHeight = -1;
    for (CImageEdit* e : fields) {
        SCOPED_TRACE(e->objectName().toStdString());
        // Built from widget coordinates times dpr rather than ToDevice, so a fractional edge is
        // not rounded away: y 33 at dpr 1.5 gives 49.5 and fails the check.
        const QRectF exact(e->x() * s.dpr, e->y() * s.dpr, e->width() * s.dpr, e->height() * s.dpr);
        // Each box starts and ends on whole device pixels.
        EXPECT_DOUBLE_EQ(exact.top(), std::round(exact.top()));
        EXPECT_DOUBLE_EQ(exact.height(), std::round(exact.height()));
        const QRect field = exact.toRect();
        if (firstHeight < 0) {
            firstHeight = field.height();
        }
        EXPECT_EQ(field.height(), firstHeight);
        const QRect area(field.left() + e->TextArea().left(), field.top() + 3,
                         e->TextArea().width(), field.height() - 6);
        // The text's ink box, found against the content background, is moved into coordinates
        // relative to the field, so the first field's box can serve as the reference for the
        // others.
        const QRect ink =
            widget_test::inkBox(img, area, Palette::kContent, 60).translated(-field.topLeft());
        ASSERT_FALSE(ink.isEmpty());
        if (first.isNull()) {
            first = ink;
        }
        EXPECT_EQ(ink.topLeft(), first.topLeft());
        EXPECT_EQ(ink.size(), first.size());
    }
    dlg.reject();
}

TEST_F(Looks, SmsConsentAndUpgradeDialogs) {
    {
        SmsStep step(QStringLiteral("13800138000"), QStringLiteral("sms"), QStringLiteral("1001"),
                     QStringLiteral("sms12345"));
        CDlgPhoneAuth sms(step.machine(), step.maskedPhone());
        ShowActive(&sms);
        const QImage img = render(&sms);
        shot(&sms, QStringLiteral("sms-dialog"));
        const UiScale s = sms.DialogScale();
        // Only the width is checked against the template of 240 by 125 dialog units.
        EXPECT_NEAR(img.width(), s.FromDialogUnits(0, 0, 240, 125).width(), 1);
        EXPECT_EQ(sms.TitleLabel()->text(), QStringLiteral("Verification"));
        EXPECT_EQ(sms.CodeEdit()->CueText(), QStringLiteral("Verification Code"));
        const QRect ok = s.ToDevice(sms.OkButton()->geometry());
        // Sampled at the horizontal centre, two pixels above the bottom edge and below the OK
        // text, so the pixel belongs to the green face.
        EXPECT_EQ(Rgb(Px(img, ok.center() + QPoint(0, ok.height() / 2 - 2))),
                  Rgb(Palette::kPanelGreen));
        // The masked number is drawn in full, in the text grey.
        const QRect phone = s.ToDevice(sms.PhoneLabel()->geometry());
        // A label narrower than its size hint would elide or clip the masked number.
        EXPECT_GE(sms.PhoneLabel()->width(), sms.PhoneLabel()->sizeHint().width());
        EXPECT_TRUE(HasColor(img, phone, CDlgPhoneAuth::kTextGrey, 40));
    }
    {
        CPrivacyPolicyDlg consent;
        ShowActive(&consent);
        const QImage img = render(&consent);
        shot(&consent, QStringLiteral("consent-dialog"));
        const UiScale s = consent.DialogScale();
        EXPECT_EQ(consent.TitleLabel()->text(), QStringLiteral("QuillNET Privacy Policy"));
        EXPECT_EQ(consent.AcceptButton()->text(), QStringLiteral("Accept"));
        EXPECT_TRUE(consent.StatementLabel()->text().startsWith("We respect your privacy."));
        EXPECT_EQ(consent.Link()->Url().path(), QStringLiteral("/privacy/policy.html"));
        EXPECT_TRUE(
            HasColor(img, s.ToDevice(consent.TitleLabel()->geometry()), Palette::kPanelGreen, 30));
        EXPECT_TRUE(HasColor(img, s.ToDevice(consent.StatementLabel()->geometry()),
                             CPrivacyPolicyDlg::kStatementGrey, 40));
        // The statement fits its box: its wrapped height does not run past the box.
        EXPECT_LE(consent.StatementLabel()->heightForWidth(consent.StatementLabel()->width()),
                  consent.StatementLabel()->height());
    }
    for (bool forced : {false, true}) {
        UpgradeInfo info;
        info.currentVersion = QStringLiteral("1.0.0");
        info.newVersion = QStringLiteral("1.2.4");
        info.releaseNote = QStringLiteral("Faster sign-in\nFewer reconnects");
        info.newer = true;
        info.forced = forced;
        CCheckUpgradeDlg dlg(info);
        ShowActive(&dlg);
        shot(&dlg, forced ? QStringLiteral("upgrade-forced") : QStringLiteral("upgrade"));
        EXPECT_EQ(dlg.TitleLabel()->text(), QStringLiteral("Discover A New Version V1.2.4"));
        EXPECT_EQ(dlg.NoteLabel()->text(), info.releaseNote);
        // The forced dialog shows only the wide button, and the normal one shows Later and Upgrade
        // instead.
        EXPECT_EQ(dlg.ForcedUpgradeButton()->isVisible(), forced);
        EXPECT_EQ(dlg.LaterButton()->isVisible(), !forced);
        EXPECT_EQ(dlg.UpgradeButton()->isVisible(), !forced);
        const UiScale s = dlg.DialogScale();
        // Expected sizes of the wide button in device pixels for 200 %, for 100 % and for any
        // other scale, each checked within one pixel.
        const QSize expected = is200() ? QSize(256, 69) : is100() ? QSize(133, 36) : QSize(200, 54);
        const QSize wide = s.ToDevice(dlg.ForcedUpgradeButton()->geometry()).size();
        EXPECT_NEAR(wide.width(), expected.width(), 1);
        EXPECT_NEAR(wide.height(), expected.height(), 1);
        dlg.reject();
    }
}

// The version and release note come from the server and show as typed: markup characters keep
// their text, line breaks their lines (seen in the note's pixels).
TEST_F(Looks, UpgradeTextsShowAsPlainText) {
    UpgradeInfo info;
    info.currentVersion = QStringLiteral("1.0.0");
    // Markup in the version and the note has to survive as text, so both labels must use
    // Qt::PlainText; rich text would consume the <b> and <i> tags.
    info.newVersion = QStringLiteral("2<b>.0");
    info.releaseNote = QStringLiteral("a < b and c > d\n<i>x</i>\nthird");
    info.newer = true;
    CCheckUpgradeDlg dlg(info);
    ShowActive(&dlg);
    shot(&dlg, QStringLiteral("upgrade-plain-text"));
    EXPECT_EQ(dlg.NoteLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(dlg.TitleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(dlg.TitleLabel()->text(), QStringLiteral("Discover A New Version V2<b>.0"));
    const QImage img = render(dlg.NoteLabel());
    // The bottom-right pixel is taken as the background colour against which ink is found.
    const QRgb bg = img.pixel(img.width() - 1, img.height() - 1) & 0xFFFFFF;
    // Ink rows in bands: one band per line of the note.
    std::vector<QRect> bands;
    bool inBand = false;
    // Each image row is tested on its own: consecutive rows with ink merge into one band through
    // |=, and a row without ink ends the band, so three lines of text give three bands.
    for (int y = 0; y < img.height(); ++y) {
        const QRect row = widget_test::inkBox(img, QRect(0, y, img.width(), 1), bg);
        if (!row.isEmpty()) {
            if (!inBand) {
                bands.push_back(row);
            } else {
                bands.back() |= row;
            }
        }
        inBand = !row.isEmpty();
    }
    // Three bands show that both line breaks were kept; a dropped break or an interpreted tag
    // would change the count.
    ASSERT_EQ(bands.size(), 3u);
    // The first line is the whole "a < b and c > d", the second shows its tags.
    const QFontMetricsF m(dlg.NoteLabel()->font());
    const qreal dpr = dlg.DialogScale().dpr;
    // Widths are measured in logical font units, multiplied by dpr and allowed 3 logical pixels of
    // slack; if the angle brackets were read as tags, the second band would be only as wide as the
    // x.
    EXPECT_NEAR(bands[0].width(), m.boundingRect(QStringLiteral("a < b and c > d")).width() * dpr,
                3 * dpr);
    EXPECT_NEAR(bands[1].width(), m.boundingRect(QStringLiteral("<i>x</i>")).width() * dpr,
                3 * dpr);
}

// A release note of any length shows whole: its lines wrap to the note's width, and what does
// not fit the box is reached by scrolling, never cut off; a short note shows no scroll bar.
TEST_F(Looks, UpgradeNoteWrapsAndScrollsNeverCut) {
    // Each case states whether its note is expected to overflow the visible part of the dialog.
    const struct {
        const char* name;
        const char* note;
        bool scrolls;
    } cases[] = {
        {"short", "Faster sign-in", false},
        {"long",
         "New: export the log to a file from the Log page's menu.\n"
         "New: the tray menu shows the connection's state and connects or disconnects.\n"
         "Fixed: a lost connection is announced and reconnects by itself.\n"
         "Fixed: notices stay until they are read.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeInfo info;
        info.currentVersion = QStringLiteral("1.0.0");
        info.newVersion = QStringLiteral("1.2.4");
        info.releaseNote = QString::fromUtf8(c.note);
        info.newer = true;
        CCheckUpgradeDlg dlg(info);
        ShowActive(&dlg);
        shot(&dlg, QStringLiteral("upgrade-note-%1").arg(QLatin1String(c.name)));
        QLabel* note = dlg.NoteLabel();
        // The label is tall enough for every wrapped line of its text.
        EXPECT_GE(note->height(), note->heightForWidth(note->width()));
        // What the dialog shows of the label, and the scroll area that reaches the rest.
        const int shown = note->visibleRegion().boundingRect().height();
        // Walks up from the label through its parents and stops at the first QScrollArea; area
        // stays null if there is none.
        QScrollArea* area = nullptr;
        for (QWidget* p = note->parentWidget(); p && !area; p = p->parentWidget()) {
            area = qobject_cast<QScrollArea*>(p);
        }
        // An overflowing label must be reachable by scrolling, and the bar's maximum has to cover
        // the overflow: a 300-pixel label in a 120-pixel viewport needs a maximum of at least 180.
        if (note->height() > shown) {
            ASSERT_NE(area, nullptr) << "the note is cut off: " << note->height() << " high, "
                                     << shown << " shown";
            QScrollBar* bar = area->verticalScrollBar();
            EXPECT_TRUE(bar->isVisible());
            EXPECT_GE(bar->maximum(), note->height() - area->viewport()->height());
            // Nothing is cut at the sides: the label lies inside the visible width.
            EXPECT_LE(note->width(), area->viewport()->width());
            // Scrolling to the maximum must bring the label's last row into view, so the end of
            // the note can always be reached.
            bar->setValue(bar->maximum());
            QApplication::processEvents();
            shot(&dlg, QStringLiteral("upgrade-note-%1-end").arg(QLatin1String(c.name)));
            // Scrolled to its end, the note's last row shows.
            EXPECT_EQ(note->visibleRegion().boundingRect().bottom(), note->height() - 1);
        }
        // Ties the outcome to the case: the short note must fit whole and the long one must
        // overflow.
        EXPECT_EQ(note->height() > shown, c.scrolls);
        dlg.reject();
    }
}

// exec() blocks until the dialog finishes, so each case acts from a zero-delay timer inside the
// dialog's own loop; Later and closing the window give 2, both Upgrade buttons give 1, and keys
// that are swallowed leave the dialog to be ended by done(77).
TEST(UpgradeDialog, EnterAndEscapeAreSwallowed) {
    struct Case {
        const char* name;
        bool forced;
        std::function<void(CCheckUpgradeDlg&)> act;
        int result;  // 77: still open
    };
    const Case cases[] = {
        {"Escape, forced", true, [](CCheckUpgradeDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); },
         77},
        {"Enter, normal", false, [](CCheckUpgradeDlg& d) { QTest::keyClick(&d, Qt::Key_Return); },
         77},
        {"Enter on a focused button", false,
         [](CCheckUpgradeDlg& d) {
             d.UpgradeButton()->setFocus();
             QTest::keyClick(d.UpgradeButton(), Qt::Key_Return);
         },
         77},
        {"Later", false,
         [](CCheckUpgradeDlg& d) { QTest::mouseClick(d.LaterButton(), Qt::LeftButton); }, 2},
        {"Upgrade", false,
         [](CCheckUpgradeDlg& d) { QTest::mouseClick(d.UpgradeButton(), Qt::LeftButton); }, 1},
        {"wide Upgrade, forced", true,
         [](CCheckUpgradeDlg& d) { QTest::mouseClick(d.ForcedUpgradeButton(), Qt::LeftButton); },
         1},
        {"window closed, forced", true, [](CCheckUpgradeDlg& d) { d.close(); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeInfo info;
        info.newVersion = QStringLiteral("2.0.1");
        info.forced = c.forced;
        info.newer = true;
        CCheckUpgradeDlg dlg(info);
        // The references to c and dlg stay valid because exec() returns only after this callback
        // has finished with them.
        QTimer::singleShot(0, &dlg, [&] {
            ShowActive(&dlg);
            c.act(dlg);
            if (dlg.isVisible()) {
                dlg.done(77);
            }
        });
        EXPECT_EQ(dlg.exec(), c.result);
    }
}

// Same exec-and-timer pattern: Accept gives 1, while the close button and Escape both give 2, so
// dismissing the dialog is never read as acceptance.
TEST(PrivacyDialog, ClosingIsCancelAndAcceptIsOk) {
    struct Case {
        const char* name;
        std::function<void(CPrivacyPolicyDlg&)> act;
        int result;
    };
    const Case cases[] = {
        {"Accept",
         [](CPrivacyPolicyDlg& d) { QTest::mouseClick(d.AcceptButton(), Qt::LeftButton); }, 1},
        {"close button",
         [](CPrivacyPolicyDlg& d) { QTest::mouseClick(d.TitleButton(0), Qt::LeftButton); }, 2},
        {"Escape", [](CPrivacyPolicyDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPrivacyPolicyDlg dlg;
        QTimer::singleShot(0, &dlg, [&] {
            ShowActive(&dlg);
            c.act(dlg);
            if (dlg.isVisible()) {
                dlg.done(77);
            }
        });
        EXPECT_EQ(dlg.exec(), c.result);
    }
}

TEST_F(SmsDialog, PhoneNumberMasking) {
    // The 11-digit and 15-digit numbers keep every digit except the four before the last four,
    // which become stars; 10 digits, 16 digits and an empty string show Invalid Number, which
    // covers the lengths just past each end.
    const std::pair<QString, QString> cases[] = {
        {"13800138000", "138****8000"},   {"123456789012345", "1234567****2345"},
        {"1380013800", "Invalid Number"}, {"1234567890123456", "Invalid Number"},
        {"", "Invalid Number"},
    };
    for (const auto& [number, shown] : cases) {
        SCOPED_TRACE(number.toStdString());
        SmsStep step(number, "sms", "1001", "sms12345");
        CDlgPhoneAuth dlg(step.machine(), step.maskedPhone());
        dlg.show();
        EXPECT_EQ(dlg.PhoneLabel()->text(), shown);
    }
}

TEST_F(SmsDialog, NoticesOfSendAndVerify) {
    struct Case {
        const char* name;
        QByteArray answers;  // scripted answers of the orchestrator
        bool send;           // press Send (else type a code and press O K)
        QString code;
        QString notice;
        bool requestSent;
    };
    // A refused send shows the server's code and message, code 0 leaves out the code, and a body
    // that is not JSON yields 2009 with the HTTP status; pressing OK with an empty code field
    // fails locally without any request.
    const Case cases[] = {
        {"send refused with code and message",
         R"([{"path":"/api/mobile/v2/verification/send","status":400,"body":{"code":1002,"message":"busy"}}])",
         true,
         {},
         "1002 busy",
         true},
        {"send refused with code 0",
         R"([{"path":"/api/mobile/v2/verification/send","status":400,"body":{"code":0,"message":"busy"}}])",
         true,
         {},
         "busy",
         true},
        {"send refused without message",
         R"([{"path":"/api/mobile/v2/verification/send","status":500,"body":"oops"}])",
         true,
         {},
         "2009 Unknown error code=500",
         true},
        {"O K with the cue text", "[]", false, {}, "Please input verification code", false},
        {"verify 403 without message", R"([{"path":"/api/mobile/v2/auth","status":403,"body":""}])",
         false, "111111", "2001 Wrong username or password!", true},
        {"verify answer without token",
         R"([{"path":"/api/mobile/v2/auth","status":200,"body":{"phoneNumber":"13800138000"}}])",
         false, "246810", "2009 Unknown error code=100", true},
        {"wrong code", "[]", false, "000000", "2010 Wrong verification code", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's server is dropped before a new one is built from this case's
        // answers, so Requests() holds only this case's traffic; the account's stored verification
        // code is what the wrong-code case fails to match.
        m_orch.reset();
        StartOrchestrator(
            R"({"orchDomain":"{self}","accounts":[{"customerId":"1001","accountName":"sms","password":"sms12345","phoneNumber":"13800138000","verificationCode":"246810"}],"answers":)" +
            c.answers + "}");
        Store("AuthUrl", m_orch->Base() + "/api/mobile/v2/auth");
        SmsStep step("13800138000", "sms", "1001", "sms12345");
        CDlgPhoneAuth dlg(step.machine(), step.maskedPhone());
        dlg.show();
        if (c.send) {
            QTest::mouseClick(dlg.SendButton(), Qt::LeftButton);
        } else {
            if (!c.code.isEmpty()) {
                dlg.CodeEdit()->SetValue(c.code);
            }
            QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
        }
        // Send and verify answers arrive asynchronously, so the check polls until the bar shows.
        ASSERT_TRUE(waitUntil([&] { return dlg.NoticeBar()->isVisible(); }));
        EXPECT_EQ(dlg.NoticeBar()->text(), c.notice);
        // requestSent is false only for the empty code, which must be refused before any network
        // call.
        EXPECT_EQ(!m_orch->Requests().isEmpty(), c.requestSent);
        // Failures leave both buttons usable and the dialog open.
        EXPECT_TRUE(waitUntil([&] { return dlg.SendButton()->isEnabled(); }));
        EXPECT_EQ(dlg.SendButton()->text(), QStringLiteral("Send"));
        EXPECT_FALSE(dlg.CountdownRunning());
        EXPECT_TRUE(dlg.OkButton()->isEnabled());
        EXPECT_TRUE(dlg.isVisible());
    }
}

TEST_F(SmsDialog, CountdownAfterSend) {
    StartOrchestrator();
    Store("AuthUrl", m_orch->Base() + "/api/mobile/v2/auth");
    SmsStep step("13800138000", "sms", "1001", "sms12345");
    CDlgPhoneAuth dlg(step.machine(), step.maskedPhone());
    dlg.show();
    QTest::mouseClick(dlg.SendButton(), Qt::LeftButton);
    // The countdown starts only after the send has succeeded, which also arrives asynchronously.
    ASSERT_TRUE(waitUntil([&] { return dlg.CountdownRunning(); }));
    EXPECT_FALSE(dlg.SendButton()->isEnabled());
    EXPECT_EQ(dlg.SendButton()->m_normalBg, CDlgPhoneAuth::kBusyGrey);
    // Drive the ticks by hand rather than waiting a minute.
    dlg.OnCountdownTimer();
    // Trace: tick 1 shows 60s, ticks 2 to 60 count down to 1s with the button still disabled, and
    // tick 61 restores Send, the enabled button and the green face.
    EXPECT_EQ(dlg.SendButton()->text(), QStringLiteral("60s"));
    for (int i = 0; i < 59; ++i) {
        dlg.OnCountdownTimer();
    }
    EXPECT_EQ(dlg.SendButton()->text(), QStringLiteral("1s"));
    EXPECT_FALSE(dlg.SendButton()->isEnabled());
    dlg.OnCountdownTimer();
    EXPECT_EQ(dlg.SendButton()->text(), QStringLiteral("Send"));
    EXPECT_TRUE(dlg.SendButton()->isEnabled());
    EXPECT_FALSE(dlg.CountdownRunning());
    EXPECT_EQ(dlg.SendButton()->m_normalBg, Palette::kPanelGreen);
}

namespace {

// One row of a window's accessibility table: a control by object name, its role and name
// (and description when given) as assistive technology reads them.
struct Accessible {
    const char* object;
    QAccessible::Role role;
    const char* name;
    // Null leaves the description of that row unchecked.
    const char* description = nullptr;
};

// Checks a window through Qt's accessibility interfaces: title and icon, every row of the
// table, every focusable control named, every field described and without its hint as value,
// and the keyboard's tab order.
void CheckAccessibility(QWidget* window, const QString& title, const std::vector<Accessible>& table,
                        const QStringList& tabOrder) {
    // The window title and the window's accessible name must both equal title.
    EXPECT_EQ(window->windowTitle(), title);
    EXPECT_FALSE(window->windowIcon().isNull());
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(window);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->text(QAccessible::Name), title);
    for (const Accessible& row : table) {
        SCOPED_TRACE(row.object);
        QWidget* w = window->findChild<QWidget*>(QLatin1String(row.object));
        ASSERT_NE(w, nullptr);
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), row.role);
        EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8(row.name));
        if (row.description) {
            EXPECT_EQ(a->text(QAccessible::Description), QString::fromUtf8(row.description));
        }
    }
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Only controls that are visible within the window and reachable by Tab must have a name;
        // hidden and mouse-only widgets are skipped.
        if (!w->isVisibleTo(window) || !(w->focusPolicy() & Qt::TabFocus)) {
            continue;
        }
        SCOPED_TRACE(w->objectName().toStdString());
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty());
        EXPECT_TRUE(a->state().focusable);
        // Every CImageEdit needs a description, and an empty one must report no value, because its
        // hint is painted rather than stored as text.
        if (auto* e = qobject_cast<CImageEdit*>(w)) {
            EXPECT_FALSE(a->text(QAccessible::Description).isEmpty());
            if (e->text().isEmpty()) {
                EXPECT_TRUE(a->text(QAccessible::Value).isEmpty()) << "the hint is not a value";
            }
        }
    }
    // The tab order, from the first control round to it again.
    QStringList order;
    QWidget* first = window->findChild<QWidget*>(tabOrder.first());
    ASSERT_NE(first, nullptr);
    QWidget* w = first;
    // Follows nextInFocusChain from the first expected control around the chain, leaving out the
    // window itself and widgets without tab focus; the cap of 50 collected names stops the loop if
    // the chain never returns to its start.
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(window) && w != window) {
            order << w->objectName();
        }
        w = w->nextInFocusChain();
    } while (w != first && order.size() < 50);
    // Joined with spaces so that a mismatch prints both orders side by side.
    EXPECT_EQ(order.join(QLatin1Char(' ')).toStdString(),
              tabOrder.join(QLatin1Char(' ')).toStdString());
}

}  // namespace

TEST_F(Looks, DialogsThroughTheAccessibilityInterfaces) {
    {
        CLoginDlg dlg(false);
        ShowActive(&dlg);
        CheckAccessibility(
            &dlg, QStringLiteral("QuillNET"),
            {{"titleButton1", QAccessible::Button, "Close"},
             {"customerId", QAccessible::EditableText, "Customer ID", "Enter the customer ID"},
             {"username", QAccessible::EditableText, "Username", "Enter the username"},
             {"password", QAccessible::EditableText, "Password"},
             {"login", QAccessible::Button, "Login"}},
            {"titleButton1", "customerId", "username", "password", "login"});
        dlg.reject();
    }
    {
        SmsStep step(QStringLiteral("13800138000"), QStringLiteral("sms"), QStringLiteral("1001"),
                     QStringLiteral("sms12345"));
        CDlgPhoneAuth sms(step.machine(), step.maskedPhone());
        ShowActive(&sms);
        CheckAccessibility(
            &sms, QStringLiteral("Verification Code"),
            {{"code", QAccessible::EditableText, "Verification code", "Verification Code"},
             {"send", QAccessible::Button, "Send"},
             {"ok", QAccessible::Button, "OK"}},
            {"titleButton1", "code", "send", "ok"});
        sms.reject();
    }
    {
        CPrivacyPolicyDlg consent;
        ShowActive(&consent);
        CheckAccessibility(&consent, QStringLiteral("QuillNET Privacy Policy"),
                           {{"accept", QAccessible::Button, "Accept"},
                            {"titleButton1", QAccessible::Button, "Close"}},
                           {"titleButton1", "link", "accept"});
        consent.reject();
    }
    {
        UpgradeInfo info;
        info.currentVersion = QStringLiteral("1.0.0");
        info.newVersion = QStringLiteral("1.2.4");
        info.newer = true;
        CCheckUpgradeDlg dlg(info);
        ShowActive(&dlg);
        CheckAccessibility(
            &dlg, QStringLiteral("Discover A New Version V1.2.4"),
            {{"later", QAccessible::Button, "Later"}, {"upgrade", QAccessible::Button, "Upgrade"}},
            {"later", "upgrade", "noteArea"});
        dlg.reject();
    }
}

// Enter in any sign-in field starts the sign-in, as the Login button does.
TEST_F(Looks, EnterInASignInFieldStartsLogin) {
    // The server listens but never replies, so the pending sign-in can be observed after the key
    // press.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    UseDiscovery(
        QStringLiteral("http://127.0.0.1:%1/api/mobile/v1/orchinfo").arg(silent.serverPort()));
    CLoginDlg dlg(false);
    ShowActive(&dlg);
    dlg.CustomerIdEdit()->SetValue(QStringLiteral("1001"));
    dlg.UserNameEdit()->SetValue(QStringLiteral("demo"));
    dlg.PasswordEdit()->SetValue(QStringLiteral("demo1234"));
    dlg.UserNameEdit()->setFocus(Qt::TabFocusReason);
    ASSERT_FALSE(dlg.SigningIn());
    // Return goes to the username field itself, not to the dialog or the button, so the test
    // covers Enter pressed inside a field.
    QTest::keyClick(dlg.UserNameEdit(), Qt::Key_Return);
    EXPECT_TRUE(dlg.SigningIn());
    dlg.reject();
}

// Every label and button text of every dialog fits its rectangle, and every hint shows from
// its first letter (seen in pixels).
TEST_F(Looks, EveryTextFitsAndEveryHintShowsInEveryDialog) {
    // Tells textsThatDoNotFit how to read a CImageButton: its text rectangle narrowed by one pixel
    // at each side, its text font and its text; for any other widget it returns false.
    auto buttonText = [](QWidget* w, QRect* rect, QFont* font, QString* text) {
        auto* b = qobject_cast<CImageButton*>(w);
        if (!b) {
            return false;
        }
        *rect = b->TextRect().adjusted(1, 0, -1, 0);
        *font = b->TextFont();
        *text = b->text();
        return true;
    };
    // Checks every hint that is showing against the given background, skipping fields that hold a
    // value or have no cue text.
    auto hintsShow = [](CSkinDialog* dlg, QRgb background) {
        const UiScale s = dlg->DialogScale();
        const QImage img = render(dlg);
        for (CImageEdit* e : dlg->findChildren<CImageEdit*>()) {
            if (!e->ShowingCue() || e->CueText().isEmpty()) {
                continue;
            }
            SCOPED_TRACE(e->objectName().toStdString());
            const QRect field = s.ToDevice(e->geometry());
            const QRect area(field.left() + e->TextArea().left(), field.top() + 3,
                             e->TextArea().width(), field.height() - 6);
            EXPECT_EQ(widget_test::textShowsFromItsStart(img, area, e->CueText(), e->font(), s.dpr,
                                                         CImageEdit::kCueGrey, background)
                          .toStdString(),
                      "");
        }
    };
    {
        CLoginDlg dlg(false);
        ShowActive(&dlg);
        EXPECT_EQ(widget_test::textsThatDoNotFit(&dlg, buttonText).join("; ").toStdString(), "");
        hintsShow(&dlg, Palette::kContent);
        dlg.reject();
    }
    {
        SmsStep step(QStringLiteral("13800138000"), QStringLiteral("sms"), QStringLiteral("1001"),
                     QStringLiteral("sms12345"));
        CDlgPhoneAuth sms(step.machine(), step.maskedPhone());
        ShowActive(&sms);
        // Focus moves to OK so that the code field is not focused while its hint is checked.
        sms.OkButton()->setFocus();
        EXPECT_EQ(widget_test::textsThatDoNotFit(&sms, buttonText).join("; ").toStdString(), "");
        // The SMS dialog's fields sit on white, not on the content colour used by the sign-in
        // dialog.
        hintsShow(&sms, Palette::kWhite);
        sms.reject();
    }
    {
        CPrivacyPolicyDlg consent;
        ShowActive(&consent);
        EXPECT_EQ(widget_test::textsThatDoNotFit(&consent, buttonText).join("; ").toStdString(),
                  "");
        consent.reject();
    }
    for (bool forced : {false, true}) {
        UpgradeInfo info;
        info.currentVersion = QStringLiteral("1.0.0");
        // A version with two-digit parts makes the title longer than in the other tests.
        info.newVersion = QStringLiteral("10.12.4");
        info.releaseNote = QStringLiteral("Faster sign-in");
        info.newer = true;
        info.forced = forced;
        CCheckUpgradeDlg dlg(info);
        ShowActive(&dlg);
        EXPECT_EQ(widget_test::textsThatDoNotFit(&dlg, buttonText).join("; ").toStdString(), "");
        dlg.reject();
    }
}

// Under a dark Fusion theme and a large desktop font the dialogs keep the product's colours
// and sizes: light surfaces, dark text, every text fitting.
TEST_F(Looks, DialogsUnderADarkThemeAndALargeFont) {
    // The application-wide style, palette and font are saved so that the last three lines can put
    // them back for later tests.
    const QString oldStyle = QApplication::style()->name();
    const QPalette oldPalette = QApplication::palette();
    const QFont oldFont = QApplication::font();
    QApplication::setStyle(QStringLiteral("Fusion"));
    // Every background role becomes dark grey and every text role white, the opposite of the
    // dialogs' light look, so any colour the dialogs take from the application palette shows up.
    QPalette dark;
    for (auto role :
         {QPalette::Window, QPalette::Button, QPalette::Base, QPalette::AlternateBase}) {
        dark.setColor(role, QColor(0x35, 0x35, 0x35));
    }
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        dark.setColor(role, Qt::white);
    }
    QApplication::setPalette(dark);
    QFont big = oldFont;
    // 22 points is far above a desktop default, so text boxes that grew with the application font
    // would overflow their fixed rectangles.
    big.setPointSize(22);
    QApplication::setFont(big);
    auto buttonText = [](QWidget* w, QRect* rect, QFont* font, QString* text) {
        auto* b = qobject_cast<CImageButton*>(w);
        if (!b) {
            return false;
        }
        *rect = b->TextRect().adjusted(1, 0, -1, 0);
        *font = b->TextFont();
        *text = b->text();
        return true;
    };
    auto check = [&](CSkinDialog* dlg, const char* name) {
        SCOPED_TRACE(name);
        ShowActive(dlg);
        shot(dlg, QStringLiteral("dark-%1").arg(QLatin1String(name)));
        EXPECT_EQ(widget_test::textsThatDoNotFit(dlg, buttonText).join("; ").toStdString(), "");
        // Visible label text and field text must stay below grey level 160, so the dialogs keep
        // dark text on their light surfaces whatever the white text roles say.
        for (QLabel* l : dlg->findChildren<QLabel*>()) {
            if (l->isVisible() && !l->text().isEmpty()) {
                EXPECT_LT(qGray(l->palette().color(QPalette::WindowText).rgb()), 160)
                    << l->objectName().toStdString();
            }
        }
        for (CImageEdit* e : dlg->findChildren<CImageEdit*>()) {
            EXPECT_LT(qGray(e->palette().color(QPalette::Text).rgb()), 160);
        }
        // Every text and field border keeps its contrast under the dark theme.
        EXPECT_EQ(widget_test::ContrastProblems(QStringLiteral("dark %1").arg(QLatin1String(name)),
                                                dlg, render(dlg)),
                  "");
        dlg->reject();
    };
    {
        CLoginDlg dlg(false);
        check(&dlg, "login");
    }
    {
        SmsStep step(QStringLiteral("13800138000"), QStringLiteral("sms"), QStringLiteral("1001"),
                     QStringLiteral("sms12345"));
        CDlgPhoneAuth sms(step.machine(), step.maskedPhone());
        check(&sms, "sms");
    }
    {
        CPrivacyPolicyDlg consent;
        check(&consent, "consent");
    }
    {
        UpgradeInfo info;
        info.currentVersion = QStringLiteral("1.0.0");
        info.newVersion = QStringLiteral("1.2.4");
        info.releaseNote = QStringLiteral("Faster sign-in");
        info.newer = true;
        CCheckUpgradeDlg dlg(info);
        check(&dlg, "upgrade");
    }
    // Restores the saved theme so that later tests render with the original look.
    QApplication::setStyle(oldStyle);
    QApplication::setPalette(oldPalette);
    QApplication::setFont(oldFont);
}
