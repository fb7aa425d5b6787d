#pragma once

// What the widget test programs share: the start options (--scale, --shots and --qt6ct), the
// desktop theme of a run, a rendering in
// device pixels, screenshots to look at, and an event-loop wait with a bound against hangs.

#include <QApplication>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPalette>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QString>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

namespace widget_test {

struct StartOptions {
    double factor = 1.0;  // the display scale the run uses
    QString shotDir;      // where screenshots go, one folder per scale; empty: none
    QString qt6ctScheme;  // a qt6ct colour scheme file the run's desktop theme uses; empty: none
};

/// Reads --scale=<QT_SCALE_FACTOR> and --shots=<folder> (other arguments are left for the
/// caller), sets the scale and, unless one is chosen, the offscreen platform. Call it before
/// the application object exists: Qt reads both only then.
inline StartOptions ReadStartOptions(int argc, char** argv) {
    QByteArray scale = "1";
    QString shots;
    QString scheme;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a.startsWith("--scale=")) {
            scale = a.mid(8);
        } else if (a.startsWith("--shots=")) {
            shots = QString::fromLocal8Bit(a.mid(8));
        } else if (a.startsWith("--qt6ct=")) {
            scheme = QString::fromLocal8Bit(a.mid(8));
        }
    }
    qputenv("QT_SCALE_FACTOR", scale);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    StartOptions options;
    options.factor = scale.toDouble();
    options.qt6ctScheme = scheme;
    if (!shots.isEmpty()) {
        // A themed run keeps its renderings apart: shots/qt6ct-<scheme>/<percent>/.
        const QString theme = scheme.isEmpty()
                                  ? QString()
                                  : QStringLiteral("/qt6ct-") + QFileInfo(scheme).baseName();
        options.shotDir = shots + theme + QStringLiteral("/%1").arg(qRound(options.factor * 100));
        QDir().mkpath(options.shotDir);
    }
    return options;
}

/// With --qt6ct=<scheme>, the run's desktop theme is the qt6ct platform theme with that colour
/// scheme and the Fusion style, as a user of a desktop without its own Qt theme sets it up:
/// qt6ct.conf in `configHome` (the run's XDG_CONFIG_HOME) and QT_QPA_PLATFORMTHEME=qt6ct. Call
/// it before the application object exists; false when the file cannot be written.
inline bool UseDesktopTheme(const StartOptions& options, const QString& configHome) {
    if (options.qt6ctScheme.isEmpty()) {
        return true;
    }
    QDir().mkpath(configHome + QStringLiteral("/qt6ct"));
    QFile conf(configHome + QStringLiteral("/qt6ct/qt6ct.conf"));
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    conf.write("[Appearance]\ncolor_scheme_path=" + QFile::encodeName(options.qt6ctScheme) +
               "\ncustom_palette=true\nstyle=Fusion\nstandard_dialogs=default\n");
    conf.close();
    qputenv("QT_QPA_PLATFORMTHEME", "qt6ct");
    return conf.error() == QFileDevice::NoError;
}

/// Whether the desktop theme a run asked for is the one in force: with a qt6ct scheme, the
/// application's palette is that scheme's (its window colour read from the file). Call it once
/// the application object exists.
inline bool DesktopThemeInForce(const StartOptions& options) {
    if (options.qt6ctScheme.isEmpty()) {
        return true;
    }
    QFile file(options.qt6ctScheme);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // active_colors lists the palette's roles in QPalette::ColorRole order.
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("active_colors=")) {
            const QList<QByteArray> colours = line.mid(14).split(',');
            if (colours.size() <= QPalette::Window) {
                return false;
            }
            const QColor window(QString::fromLatin1(colours.at(QPalette::Window).trimmed()));
            return window.isValid() &&
                   QApplication::palette().color(QPalette::Window).rgb() == window.rgb();
        }
    }
    return false;
}

/// The widget as painted, in device pixels.
inline QImage render(QWidget* w) {
    QApplication::processEvents();
    QImage img = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    img.setDevicePixelRatio(1.0);
    return img;
}

/// Saves a rendering for looking at, when the run was given a folder.
inline void saveShot(const QString& dir, const QImage& image, const QString& name) {
    if (!dir.isEmpty()) {
        image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
}

/// Runs the event loop until the condition holds or the bound passes (a bound against hangs,
/// not a measurement).
template <typename Pred>
bool waitUntil(Pred pred, int boundMs = 20000) {
    QDeadlineTimer deadline(boundMs);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QTest::qSleep(5);
    }
    return true;
}

/// What does not fit in a window: every visible label and every visible button of the
/// client's (`textRectOf` gives a button's text rectangle in device pixels and its text font,
/// or false for a button of another kind) whose text is wider than its rectangle, or for a
/// wrapping label taller. Empty when every text shows whole.
template <typename ButtonTextRect>
QStringList textsThatDoNotFit(QWidget* window, ButtonTextRect textRectOf) {
    QStringList out;
    const qreal dpr = window->devicePixelRatioF();
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || w->window() != window) {
            continue;
        }
        const QString name = w->objectName().isEmpty()
                                 ? QString::fromLatin1(w->metaObject()->className())
                                 : w->objectName();
        if (auto* l = qobject_cast<QLabel*>(w)) {
            if (l->text().isEmpty()) {
                continue;
            }
            const QRect room = l->contentsRect();
            if (l->wordWrap()) {
                const int need = l->heightForWidth(room.width());
                if (need > room.height()) {
                    out << QStringLiteral("%1 \"%2\": %3 high in %4")
                               .arg(name, l->text())
                               .arg(need)
                               .arg(room.height());
                }
            } else {
                qreal wide = 0;
                for (const QString& line : l->text().split(QLatin1Char('\n'))) {
                    wide = std::max(wide, QFontMetricsF(l->font()).horizontalAdvance(line));
                }
                if (wide > room.width()) {
                    out << QStringLiteral("%1 \"%2\": %3 wide in %4")
                               .arg(name, l->text())
                               .arg(wide)
                               .arg(room.width());
                }
            }
            continue;
        }
        QRect rect;
        QFont font;
        QString text;
        if (textRectOf(w, &rect, &font, &text) && !text.isEmpty()) {
            const qreal wide = QFontMetricsF(font).horizontalAdvance(text) * dpr;
            if (wide > rect.width()) {
                out << QStringLiteral("%1 \"%2\": %3 wide in %4 device pixels")
                           .arg(name, text)
                           .arg(wide)
                           .arg(rect.width());
            }
        }
    }
    return out;
}

/// Whether a pixel is ink on `background`: darker or lighter than it by more than `threshold`
/// in grey level (text of any colour on a plain background).
inline bool isInk(QRgb pixel, QRgb background, int threshold = 24) {
    return std::abs(qGray(pixel) - qGray(background)) > threshold;
}

/// The bounding box of the ink inside `area` of `img` (empty when there is none).
inline QRect inkBox(const QImage& img, const QRect& area, QRgb background, int threshold = 24) {
    QRect box;
    const QRect a = area & img.rect();
    for (int y = a.top(); y <= a.bottom(); ++y) {
        for (int x = a.left(); x <= a.right(); ++x) {
            if (isInk(img.pixel(x, y), background, threshold)) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return box;
}

/// How many ink pixels each column of `area` holds.
inline std::vector<int> inkColumns(const QImage& img, const QRect& area, QRgb background) {
    const QRect a = area & img.rect();
    std::vector<int> columns;
    for (int x = a.left(); x <= a.right(); ++x) {
        int n = 0;
        for (int y = a.top(); y <= a.bottom(); ++y) {
            n += isInk(img.pixel(x, y), background);
        }
        columns.push_back(n);
    }
    return columns;
}

/// Checks from pixels that `text` shows from its first character inside `area` (device
/// pixels of `img`): the ink there, column by column from its first inked column, matches
/// the text drawn on its own by QPainter in `font` and `ink` over `background`, through at
/// least its first glyph. A text whose start is cut off (scrolled, clipped) fails. Returns
/// an empty string when it shows, else what differs.
inline QString textShowsFromItsStart(const QImage& img, const QRect& area, const QString& text,
                                     const QFont& font, qreal dpr, QRgb ink, QRgb background) {
    if (text.isEmpty()) {
        return QStringLiteral("no text");
    }
    QImage ref(area.width() + 4 * area.height(), area.height(), QImage::Format_ARGB32);
    ref.fill(background);
    ref.setDevicePixelRatio(dpr);
    {
        QPainter p(&ref);
        p.setFont(font);
        p.setPen(QColor::fromRgb(ink));
        p.drawText(QRectF(2, 0, ref.width() / dpr, ref.height() / dpr),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
    ref.setDevicePixelRatio(1.0);
    const std::vector<int> want = inkColumns(ref, ref.rect(), background);
    const std::vector<int> got = inkColumns(img, area, background);
    auto first = [](const std::vector<int>& v) {
        return static_cast<int>(std::find_if(v.begin(), v.end(), [](int n) { return n > 0; }) -
                                v.begin());
    };
    const int w0 = first(want), g0 = first(got);
    if (g0 >= static_cast<int>(got.size())) {
        return QStringLiteral("no ink in the area");
    }
    // The first glyph's advance, and as much more of the text as the area shows (the end
    // may be elided); one pixel of difference per column is antialiasing.
    const int glyph =
        static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text.left(1)) * dpr));
    const int span =
        std::min({static_cast<int>(got.size()) - g0, static_cast<int>(want.size()) - w0,
                  std::max(glyph, static_cast<int>(got.size()) / 2)});
    int differing = 0;
    QString where;
    for (int i = 0; i < span; ++i) {
        const int d = std::abs(got[g0 + i] - want[w0 + i]);
        if (d > 2 || (i < glyph && d > 1)) {
            ++differing;
            if (where.isEmpty()) {
                where = QStringLiteral("column %1: %2 ink pixels, the text's own %3")
                            .arg(i)
                            .arg(got[g0 + i])
                            .arg(want[w0 + i]);
            }
        }
    }
    if (differing > span / 10) {
        return QStringLiteral("%1 of %2 columns differ, first at %3")
            .arg(differing)
            .arg(span)
            .arg(where);
    }
    return QString();
}

}  // namespace widget_test
