#pragma once

#include <QDateTime>
#include <QImage>

#include <functional>

#include "engine/ConnectionStateMachine.h"
#include "ui/HomeStatus.h"
#include "ui/MainPage.h"

class CChronometer;
class CImageButton;

// The Home page: the status line, the Connect/Stop button, the receive and send rates, the
// connection clock and the home picture below them, with the state's badge drawn over it. It
// shows what the connection engine reports.
class CHomePage : public CMainPage {
    Q_OBJECT
public:
    // `connected` tells whether the engine is connected (the clock shows then).
    CHomePage(CSkinDialog& window, std::function<bool()> connected);

    void Place() override;
    void InitFonts(const MainFonts& fonts) override;
    void InitButtons(const MainFonts& fonts) override;
    void InitImages() override;
    void InitColours() override;
    void ShowGroup(bool show) override;
    void Paint(QPainter& painter, const UiScale& scale, const QSize& device,
               const QRegion& dirty) override;

    // The folder that holds "res/anim*.png".
    void SetPictureFolder(const QString& folder) { m_pictureFolder = folder; }
    // How many times the home picture was read from its file.
    int PictureReads() const { return m_picture.reads; }
    CImageButton* ConnectButton() const { return m_connect; }

    void SetConnectButtonLook(ConnectButtonLook look, const QString& text);
    void SetConnectButtonText(const QString& text);
    // Restarts the clock; it and its icon stay hidden unless the page is the current one.
    void StartClock(bool current);
    void StopClock();
    void ShowRates(const RateDisplay& rates);
    // The status line's text and the badge drawn over the picture.
    void ShowStatus(const HomeStatus& status);
    const HomeStatus& Status() const { return m_status; }
    // Where the badge is drawn, in device pixels of the window; empty without a picture.
    QRect BadgeRect() const { return m_badgeRect; }

private:
    // `base`, or the largest smaller pixel size of it that shows `text` whole in `label`.
    static QFont FittingFont(const QFont& base, const QString& text, const QLabel* label);

    // The home picture as last read: read again only when its file's path, modification time
    // or size change (or it could not be read).
    struct PictureFile {
        QString path;
        QDateTime modified;
        qint64 size = -1;
        QImage image;
        int reads = 0;
    };
    // The picture of `path`, read from the file when it changed since the last read.
    const QImage& Picture(const QString& path);

    std::function<bool()> m_connected;
    HomeStatus m_status;
    QRect m_badgeRect;
    QString m_pictureFolder;
    PictureFile m_picture;
    // The rate numbers' font: the 30 font, smaller where the widest usual reading would not fit
    // the labels.
    QFont m_rateFont;
    // The readings the rate labels' fonts were last fitted to; cleared when the fonts are set
    // again. An unchanged reading (most of them, on an idle tunnel) is not measured again.
    QString m_fittedReceive;
    QString m_fittedSend;

    QLabel* m_logo;
    QLabel* m_statusLine;
    QLabel* m_receiveRate;
    QLabel* m_receiveUnit;
    QLabel* m_sendRate;
    QLabel* m_sendUnit;
    CImageButton* m_connect;
    QLabel* m_receiveArrow;
    QLabel* m_sendArrow;
    QLabel* m_picture1015;
    QLabel* m_clockIcon;
    CChronometer* m_clock;
    QLabel* m_picture1047;
};
