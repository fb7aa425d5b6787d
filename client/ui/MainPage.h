#pragma once

#include <QFont>
#include <QObject>
#include <QRgb>
#include <QString>

#include <initializer_list>
#include <vector>

class CImageButton;
class CSkinDialog;
class QLabel;
class QPainter;
class QRegion;
class QWidget;
struct UiScale;

// Control IDs of the main window's template.
enum MainControlId : int {
    IDC_LOGO = 1000,
    IDC_USERNAME = 1001,
    IDC_USER_PICTURE = 1002,
    IDC_NAV_HOME = 1003,
    IDC_NAV_SETTING = 1005,
    IDC_NAV_LOG = 1006,
    IDC_NAV_SIGNOUT = 1007,
    IDC_RECEIVE_RATE = 1008,
    IDC_RECEIVE_UNIT = 1009,
    IDC_CONNECT = 1010,
    IDC_SEND_RATE = 1011,
    IDC_SEND_UNIT = 1012,
    IDC_RECEIVE_ARROW = 1013,
    IDC_SEND_ARROW = 1014,
    IDC_PICTURE_1015 = 1015,
    IDC_TITLE = 1016,
    IDC_OLD_CAPTION = 1019,
    IDC_NEW_CAPTION = 1020,
    IDC_CONFIRM_CAPTION = 1021,
    IDC_OLD_PASSWORD = 1022,
    IDC_NEW_PASSWORD = 1023,
    IDC_CONFIRM_PASSWORD = 1024,
    IDC_SAVE = 1025,
    IDC_ABOUT_LOGO = 1026,
    IDC_VERSION = 1027,
    IDC_MAKER = 1028,
    IDC_COPYRIGHT = 1029,
    IDC_LOG_LIST = 1040,
    IDC_NOTICE = 1043,
    IDC_CLOCK_ICON = 1045,
    IDC_CLOCK = 1046,
    IDC_PICTURE_1047 = 1047,
    IDC_NEW_VERSION = 1055,
    IDC_PRIVACY_LINK = 1060,
    IDC_LINK_ICON = 1062,
};

// The width of the green navigation panel, in design pixels; the pages lie to its right.
constexpr int kPanelWidth = 171;

// The window's four fonts. The design gives their heights as cell heights (ascent plus
// descent), not em sizes.
struct MainFonts {
    QFont f16, f15, f30, f17;

    // The pixel size of `base` whose line height comes closest to `designHeight` at `scale`
    // without exceeding it.
    static QFont OfHeight(const QFont& base, const UiScale& scale, int designHeight);
    static MainFonts For(const QFont& base, const UiScale& scale);
};

// Helpers for the controls of the main window's panel and pages.
// A picture control shows the PNG of the current size class (`pngs`: standard, intermediate,
// double) and takes its size.
void SetPicture(QLabel* picture, const UiScale& scale, const int pngs[3]);
// The text colour of a label or list.
void SetTextColour(QWidget* control, QRgb colour);
// A button's image list emptied and sized 0 × 0 without moving or sizing the button.
void ClearImages(CImageButton* button);

// One page of the main window: it creates its controls on the window's surface (so they stack
// and paint as the template's controls do), keeps its part of the state and paints its own
// decorations. The window shows one page at a time and sets every page up in the same phases
// as its own panel, in this order: Place, InitFonts, InitButtons, InitImages, InitTexts,
// InitEdits, InitColours.
class CMainPage : public QObject {
    Q_OBJECT
public:
    explicit CMainPage(CSkinDialog& window, const char* name);

    // The title label's text while the page shows; empty for a page without a title.
    virtual QString Title() const { return {}; }

    // Template places, once the display scale is known.
    virtual void Place() = 0;
    virtual void InitFonts(const MainFonts& fonts) { (void)fonts; }
    virtual void InitButtons(const MainFonts& fonts) { (void)fonts; }
    virtual void InitImages() {}
    virtual void InitTexts() {}
    virtual void InitEdits(const MainFonts& fonts) { (void)fonts; }
    virtual void InitColours() {}

    // Shows or hides the page's control group.
    virtual void ShowGroup(bool show) = 0;

    // The page's decorations below its controls; the painter draws in device pixels. `dirty`
    // (device pixels) is the part being painted: a page may leave out what lies outside it.
    virtual void Paint(QPainter& painter, const UiScale& scale, const QSize& device,
                       const QRegion& dirty) = 0;

protected:
    CSkinDialog& Window() const { return m_window; }

    // A control of this page on the window's surface, named for the accessibility tree.
    template <typename T>
    T* Add(T* control, const char* name) {
        control->setObjectName(QLatin1String(name));
        return control;
    }
    QLabel* Label(const char* name, const QString& text = QString());

    struct Placement {
        QWidget* control;
        int x, y, w, h;  // dialog units
    };
    void PlaceAll(std::initializer_list<Placement> places) const;

    // The control group: shown and hidden together, in this order.
    void SetGroup(std::initializer_list<QWidget*> group) { m_group = group; }
    void SetGroupVisible(bool show) const;

    void SetPicture(QLabel* picture, const int pngs[3]) const;
    // A horizontal rule from x1 to x2 (exclusive) at y, in device pixels.
    static void Rule(QPainter& painter, int x1, int x2, int y);

private:
    CSkinDialog& m_window;
    std::vector<QWidget*> m_group;
};
