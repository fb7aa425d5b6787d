/*
 * Builds and drives the Home page inside a skinned dialog. The constructor creates the labels, the
 * connect button and the clock; the host then calls Place, the Init* methods and ShowGroup to lay
 * them out, style them and show them. At run time ShowStatus, ShowRates, the clock methods and
 * SetConnectButtonLook update the widgets from what the connection engine reports. Paint draws a
 * rule and the home picture, with the state badge from HomeStatus over it. Picture caches that
 * image by path, modification time and size, so a repaint does not read the file each time.
 */
#include "ui/HomePage.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImageReader>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "common/Chronometer.h"
#include "common/ImageButton.h"
#include "common/Palette.h"
#include "common/Resources.h"
#include "common/SkinDialog.h"
#include "core/Log.h"
#include "text/Texts.h"

namespace {

constexpr QRgb kReceiveGreen = Palette::kPanelGreen;
constexpr QRgb kSendMagenta = 0xCD07C6;  // (205,7,198)
constexpr QRgb kGreyText = Palette::kQuietText;

}  // namespace

// Only the nine widgets passed to SetGroup are shown and hidden together by SetGroupVisible. The
// clock, its icon and m_picture1047 start hidden and are handled one by one in ShowGroup and the
// clock methods.
CHomePage::CHomePage(CSkinDialog& window, std::function<bool()> connected)
    : CMainPage(window, "homePage"), m_connected(std::move(connected)) {
    m_logo = Label("homeLogo");
    // The status line starts from the default HomeStatus text, so it reads "Not connected" until
    // the first ShowStatus.
    m_statusLine = Label("statusLine", m_status.line);
    m_statusLine->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    m_statusLine->setWordWrap(true);
    m_statusLine->setAccessibleName(m_status.line);
    m_receiveRate = Label("receiveRate", QStringLiteral("0"));
    m_receiveRate->setAccessibleName(QStringLiteral("Download rate"));
    m_receiveRate->setAlignment(Qt::AlignRight | Qt::AlignTop);
    m_receiveUnit = Label("receiveUnit", QStringLiteral("Kbps"));
    m_receiveUnit->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_sendRate = Label("sendRate", QStringLiteral("0"));
    m_sendRate->setAccessibleName(QStringLiteral("Upload rate"));
    m_sendRate->setAlignment(Qt::AlignRight | Qt::AlignTop);
    m_sendUnit = Label("sendUnit", QStringLiteral("Kbps"));
    m_sendUnit->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_connect = Add(new CImageButton(&window, IDC_CONNECT), "connectButton");
    m_connect->setAutoDefault(false);
    m_receiveArrow = Label("receiveArrow");
    m_sendArrow = Label("sendArrow");
    m_picture1015 = Label("homeBanner");
    m_clockIcon = Label("clockIcon");
    m_clockIcon->hide();
    m_clock = Add(new CChronometer(&window), "clock");
    m_clock->setText(QStringLiteral("00:00:00"));
    m_clock->hide();
    m_picture1047 = Label("homeAnimation");
    m_picture1047->hide();
    SetGroup({m_logo, m_statusLine, m_receiveRate, m_receiveArrow, m_receiveUnit, m_sendRate,
              m_sendArrow, m_sendUnit, m_connect});
}

// Each entry is a widget and four numbers in the order PlaceAll takes them. m_picture1015 and
// m_picture1047 get the same box.
void CHomePage::Place() {
    PlaceAll({
        {m_logo, 154, 28, 15, 13},
        {m_statusLine, 124, 47, 266, 28},
        {m_receiveRate, 129, 91, 45, 17},
        {m_receiveUnit, 179, 92, 25, 11},
        {m_sendRate, 210, 91, 45, 17},
        {m_sendUnit, 261, 92, 25, 11},
        {m_connect, 315, 100, 59, 19},
        {m_receiveArrow, 179, 103, 15, 13},
        {m_sendArrow, 261, 103, 15, 13},
        {m_picture1015, 114, 147, 284, 82},
        {m_clockIcon, 186, 130, 20, 20},
        {m_clock, 202, 130, 62, 10},
        {m_picture1047, 114, 147, 284, 82},
    });
}

void CHomePage::InitFonts(const MainFonts& fonts) {
    m_statusLine->setFont(fonts.f16);
    m_clock->setFont(fonts.f15);
    // The design's font is sized for narrow digits; with wider ones a reading such as "400.0"
    // would lose its first digit, so the numbers take the largest size that still shows the
    // widest reading of up to three digits whole.
    QString widest;
    // Starting at -1 lets the first digit always win, so widest is never empty, and a tie keeps
    // the lower digit. For example, if '4' has the largest advance, widest becomes "444.4".
    int widestAdvance = -1;
    const QFontMetrics metrics(fonts.f30);
    for (QChar digit = u'0'; digit <= u'9'; digit = QChar(digit.unicode() + 1)) {
        const int advance = metrics.horizontalAdvance(digit);
        if (advance > widestAdvance) {
            widestAdvance = advance;
            widest = QString(3, digit) + u'.' + digit;
        }
    }
    // Only m_receiveRate's contents width is measured. Both rate labels get the same 45 width in
    // Place, so this one fit serves both.
    m_rateFont = FittingFont(fonts.f30, widest, m_receiveRate);
    m_receiveRate->setFont(m_rateFont);
    m_sendRate->setFont(m_rateFont);
    // Clearing the fitted readings makes the next ShowRates refit both labels from the new base
    // font, even when the readings are unchanged.
    m_fittedReceive.clear();
    m_fittedSend.clear();
    m_receiveUnit->setFont(fonts.f17);
    m_sendUnit->setFont(fonts.f17);
}

void CHomePage::InitButtons(const MainFonts& fonts) {
    CImageButton* b = m_connect;
    b->setText(Text(kTextConnect));
    ClearImages(b);
    b->TakeTabStopFromStyle();
    b->m_rounded = true;
    b->m_keepWindowSize = false;
    // All four backgrounds are the same green, so hover and press change no colour in this look.
    b->m_normalBg = b->m_hoverBg = b->m_pressedBg = b->m_disabledBg = Palette::kPanelGreen;
    b->m_textColor = Palette::kWhite;
    b->m_customTextColor = true;
    b->m_borderColor = Palette::kFrame;
    b->setFont(fonts.f17);
    // Every look's text fits whole, and the text keeps its size while the dots count.
    b->m_fitTexts = {Text(kTextConnect), Text(kTextStop),
                     Text(kTextConnecting) + QStringLiteral("...")};
}

void CHomePage::InitImages() {
    SetPicture(m_logo, ResourceId::kPngHomeLogo);
    SetPicture(m_clockIcon, ResourceId::kPngClock);
    SetPicture(m_receiveArrow, ResourceId::kPngArrowReceive);
    SetPicture(m_sendArrow, ResourceId::kPngArrowSend);
    const UiScale& s = Window().DialogScale();
    // The clock icon is moved only when the horizontal scale is more than 0.1 away from 1, so 1.05
    // leaves it in place and 1.25 moves it. Its y is taken to device pixels, 4 scaled units are
    // added, and the result is converted back.
    if (std::fabs(Window().ScaleX() - 1.0) > 0.1) {
        m_clockIcon->move(m_clockIcon->x(), s.ToWidget(s.ToDevice(m_clockIcon->y()) + s.Dy(4)));
    }
    m_picture1015->hide();
}

void CHomePage::InitColours() {
    SetTextColour(m_receiveRate, kReceiveGreen);
    SetTextColour(m_receiveUnit, kReceiveGreen);
    SetTextColour(m_sendRate, kSendMagenta);
    SetTextColour(m_sendUnit, kSendMagenta);
    SetTextColour(m_clock, kGreyText);
    SetTextColour(m_statusLine, Palette::kBodyText);
}

void CHomePage::ShowGroup(bool show) {
    SetGroupVisible(show);
    if (!show) {
        m_clockIcon->hide();
        m_clock->hide();
        m_picture1047->hide();
    } else if (m_connected && m_connected()) {
        m_clockIcon->show();
        m_clock->show();
    } else {
        m_picture1047->hide();
    }
}

void CHomePage::Paint(QPainter& painter, const UiScale& s, const QSize& device,
                      const QRegion& dirty) {
    // The rule is drawn on every repaint. The early return below only skips the file check and the
    // picture when the dirty region misses the bottom band.
    const int left = s.Dx(kPanelWidth);
    Rule(painter, left, device.width(), s.Dy(120));
    // The home picture is a file beside the executable; it lies in the bottom 35 % of the page.
    const int y = static_cast<int>(device.height() * 0.65);
    if (!dirty.intersects(QRect(left, y, device.width() - left, device.height() - y))) {
        return;
    }
    // SizeClass::Standard and Intermediate have their own files; any other size class uses the 2x
    // file.
    const char* file = s.CurrentSizeClass() == SizeClass::Standard       ? "anim.png"
                       : s.CurrentSizeClass() == SizeClass::Intermediate ? "anim15.png"
                                                                  : "anim2x.png";
    const QImage& image =
        Picture(QDir(m_pictureFolder).filePath(QStringLiteral("res/") + QLatin1String(file)));
    // With no readable picture the badge is not drawn, and BadgeRect reports an empty rectangle.
    if (image.isNull()) {
        m_badgeRect = QRect();
        return;
    }
    // drawImage stretches the picture horizontally to the page width right of the panel, while the
    // height stays the image's own; smooth scaling is for that stretch.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // It ends at the window's bottom edge, leaving no pale strip under its hills.
    const QRect drawn(left, std::max(y, device.height() - image.height()), device.width() - left,
                      image.height());
    // The top is max(y, device height - image height). For example, a device height of 600 gives y
    // = 390, and a 128 px image then starts at 472.
    painter.drawImage(drawn, image);
    // The badge sits where the picture leaves room for it: the middle of the arc, (198,6) 28x34
    // in units of a 429 x 128 picture.
    const double ux = drawn.width() / 429.0;
    const double uy = drawn.height() / 128.0;
    const QRectF badge(drawn.left() + 198 * ux, drawn.top() + 6 * uy, 28 * ux, 34 * uy);
    // toAlignedRect rounds outward to whole pixels, so m_badgeRect covers every pixel the badge
    // touches.
    m_badgeRect = badge.toAlignedRect();
    PaintStateBadge(painter, badge, m_status.state);
}

const QImage& CHomePage::Picture(const QString& path) {
    const QFileInfo info(path);
    const QDateTime modified = info.lastModified();
    // A missing file gives size -1 and an invalid time, which match the same values from the last
    // call. Because the image is null, the file is still read again on each call, but sameFailure
    // logs the failure only once.
    const qint64 size = info.exists() ? info.size() : -1;
    if (path == m_picture.path && modified == m_picture.modified && size == m_picture.size &&
        !m_picture.image.isNull()) {
        return m_picture.image;
    }
    const bool sameFailure = path == m_picture.path && modified == m_picture.modified &&
                             size == m_picture.size && m_picture.reads > 0;
    m_picture.path = path;
    m_picture.modified = modified;
    m_picture.size = size;
    QImageReader reader(path);
    m_picture.image = reader.read();
    // reads counts every attempt, failed ones included.
    ++m_picture.reads;
    if (m_picture.image.isNull() && !sameFailure) {
        WriteLog(QStringLiteral("No png loaded"));
    }
    return m_picture.image;
}

void CHomePage::SetConnectButtonLook(ConnectButtonLook look, const QString& text) {
    CImageButton* b = m_connect;
    switch (look) {
        // Connecting keeps the colours of the previous look and only makes sure the button is
        // enabled.
        case ConnectButtonLook::Connecting:
            b->setEnabled(true);  // it cancels the attempt
            break;
        // Connected and Idle both set three backgrounds and switch the border from the kFrame
        // colour set in InitButtons to kGreyBorder. m_disabledBg keeps the green from InitButtons.
        case ConnectButtonLook::Connected:
            b->m_textColor = Palette::kBodyText;
            b->m_normalBg = b->m_hoverBg = b->m_pressedBg = Palette::kLightGrey;
            b->m_borderColor = Palette::kGreyBorder;
            b->m_customTextColor = true;
            b->setEnabled(true);
            break;
        case ConnectButtonLook::Idle:
            b->m_textColor = Palette::kWhite;
            b->m_normalBg = b->m_hoverBg = b->m_pressedBg = Palette::kPanelGreen;
            b->m_borderColor = Palette::kGreyBorder;
            b->m_customTextColor = true;
            b->setEnabled(true);
            break;
    }
    SetConnectButtonText(text);
}

void CHomePage::SetConnectButtonText(const QString& text) {
    m_connect->setText(text);
    m_connect->setAccessibleName(text);
    // update schedules a repaint, so colour changes made by SetConnectButtonLook show together
    // with the new text.
    m_connect->update();
}

void CHomePage::StartClock(bool current) {
    // The clock is started in either case; only its visibility and its icon's depend on current.
    m_clock->StartClock();
    m_clockIcon->show();
    if (!current) {
        m_clock->hide();
        m_clockIcon->hide();
    }
}

void CHomePage::StopClock() {
    m_clockIcon->hide();
    m_clock->hide();
    m_clock->StopClock();
}

void CHomePage::ShowRates(const RateDisplay& rates) {
    auto show = [this](QLabel* label, QString& fitted, const QString& number) {
        // Both the refit and setText are skipped only when the reading equals the last fitted one
        // and the label's current text.
        if (number == fitted && number == label->text()) {
            return;
        }
        // A reading wider than usual ("1000.0", a huge Gbps value) is shrunk rather than cut.
        label->setFont(FittingFont(m_rateFont, number, label));
        label->setText(number);
        fitted = number;
    };
    show(m_receiveRate, m_fittedReceive, rates.receive.number);
    // The units are set on every call, whether or not the numbers changed.
    m_receiveUnit->setText(rates.receive.unit);
    show(m_sendRate, m_fittedSend, rates.send.number);
    m_sendUnit->setText(rates.send.unit);
}

void CHomePage::ShowStatus(const HomeStatus& status) {
    // Equal statuses, with the same state and the same line, return early, so repeated reports
    // cause no repaint.
    if (status == m_status) {
        return;
    }
    m_status = status;
    m_statusLine->setText(status.line);
    m_statusLine->setAccessibleName(status.line);
    // The whole window is updated because the badge is drawn by Paint, not by a widget of its own.
    Window().update();
}

QFont CHomePage::FittingFont(const QFont& base, const QString& text, const QLabel* label) {
    const int room = label->contentsRect().width();
    QFont f = base;
    // A font sized in points has pixelSize -1, so the loop does not run and base comes back
    // unchanged.
    int size = f.pixelSize();
    // The font shrinks one pixel at a time, down to a floor of 1 px. For example, with room 45, a
    // 30 px font is tried at 29, 28 and so on, until the text's advance is 45 or less.
    while (size > 1 && QFontMetrics(f).horizontalAdvance(text) > room) {
        f.setPixelSize(--size);
    }
    return f;
}
