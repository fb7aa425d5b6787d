#pragma once

// Contrast read from a window's rendered pixels, as WCAG 2.1 measures it: every visible text
// against the colour behind it, every field's border against what surrounds the field, and a
// keyboard focus frame against the button under it.
//
// A text's background is the most common colour of its rectangle; its ink is the pixel there
// that differs most from that background (a glyph's stem is drawn in the full text colour;
// antialiased edges only lie between the two).

#include <QCheckBox>
#include <QFontInfo>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QAbstractItemView>
#include <QString>
#include <QTextStream>
#include <QStringList>
#include <QStyle>
#include <QWidget>

#include <cmath>
#include <vector>

#include "common/ImageButton.h"
#include "common/ImageEdit.h"
#include "common/UiScale.h"

namespace widget_test {

/// The relative luminance of an sRGB colour (WCAG 2.1).
inline double Luminance(QRgb c) {
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

/// The contrast ratio of two colours, 1 to 21.
inline double ContrastRatio(QRgb a, QRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/// The most common colour inside `area` of `img`.
inline QRgb MostCommonColour(const QImage& img, const QRect& area) {
    QHash<QRgb, int> counts;
    const QRect a = area & img.rect();
    for (int y = a.top(); y <= a.bottom(); ++y) {
        for (int x = a.left(); x <= a.right(); ++x) {
            ++counts[img.pixel(x, y) & 0xFFFFFF];
        }
    }
    QRgb common = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            common = it.key();
        }
    }
    return common;
}

/// The pixel inside `area` that contrasts most with `background`.
inline QRgb StrongestInk(const QImage& img, const QRect& area, QRgb background) {
    QRgb ink = background;
    double best = 1.0;
    const QRect a = area & img.rect();
    for (int y = a.top(); y <= a.bottom(); ++y) {
        for (int x = a.left(); x <= a.right(); ++x) {
            const QRgb p = img.pixel(x, y) & 0xFFFFFF;
            const double r = ContrastRatio(p, background);
            if (r > best) {
                best = r;
                ink = p;
            }
        }
    }
    return ink;
}

/// One measured pair: what, its two colours, their ratio and the ratio it needs.
struct ContrastReading {
    QString what;
    QRgb ink = 0;
    QRgb background = 0;
    double ratio = 1.0;
    double needed = 4.5;

    bool Enough() const { return ratio >= needed; }
    QString Describe() const {
        return QStringLiteral("%1: #%2 on #%3 %4:1 (needs %5:1)")
            .arg(what)
            .arg(ink, 6, 16, QLatin1Char('0'))
            .arg(background, 6, 16, QLatin1Char('0'))
            .arg(ratio, 0, 'f', 2)
            .arg(needed, 0, 'f', 1);
    }
};

/// Reads one pair from a rectangle of the rendering (device pixels).
inline ContrastReading ReadText(const QImage& img, const QRect& area, const QString& what,
                                double needed) {
    ContrastReading r;
    r.what = what;
    r.background = MostCommonColour(img, area);
    r.ink = StrongestInk(img, area, r.background);
    r.ratio = ContrastRatio(r.ink, r.background);
    r.needed = needed;
    return r;
}

/// What a text of `font` needs: 3:1 when it is large (at least 24 design pixels, or 18.67
/// bold), 4.5:1 otherwise. `s` converts the font's device size into design pixels.
inline double NeededForText(const QFont& font, const UiScale& s) {
    const double design = QFontInfo(font).pixelSize() * s.dpr / s.y;
    const bool bold = QFontInfo(font).weight() >= QFont::Bold;
    return design >= 24.0 || (bold && design >= 18.66) ? 3.0 : 4.5;
}

/// The device rectangle of `w`'s own rectangle `r` inside `window`'s rendering.
inline QRect InWindow(const QWidget* window, const QWidget* w, const QRect& r, const UiScale& s) {
    return s.ToDevice(QRect(w->mapTo(window, r.topLeft()), r.size()));
}

/// Where `w`'s top-left corner lies in `window`'s rendering (device pixels).
inline QPoint DeviceOrigin(const QWidget* window, const QWidget* w, const UiScale& s) {
    const QPoint p = w->mapTo(window, QPoint(0, 0));
    return QPoint(s.ToDevice(p.x()), s.ToDevice(p.y()));
}

/// The text contrast of every visible, enabled label, client button and text field of
/// `window` in the rendering `img` of it. A disabled control needs no contrast (WCAG exempts
/// inactive controls).
inline std::vector<ContrastReading> TextContrasts(QWidget* window, const QImage& img) {
    std::vector<ContrastReading> out;
    const UiScale s = UiScale::Of(window);
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || w->window() != window || !w->isEnabled()) {
            continue;
        }
        const QString name = w->objectName().isEmpty()
                                 ? QString::fromLatin1(w->metaObject()->className())
                                 : w->objectName();
        if (auto* l = qobject_cast<QLabel*>(w)) {
            if (l->text().trimmed().isEmpty()) {
                continue;
            }
            out.push_back(ReadText(img, InWindow(window, l, l->contentsRect(), s),
                                   QStringLiteral("%1 \"%2\"").arg(name, l->text().simplified().left(40)),
                                   NeededForText(l->font(), s)));
        } else if (auto* b = qobject_cast<CImageButton*>(w)) {
            if (b->text().trimmed().isEmpty()) {
                continue;
            }
            const QRect device = b->TextRect().translated(DeviceOrigin(window, b, s));
            // Inside the button's rounded border: a pixel in from each side.
            out.push_back(ReadText(img, device.adjusted(2, 2, -2, -2),
                                   QStringLiteral("%1 \"%2\"").arg(name, b->text().left(40)),
                                   NeededForText(b->TextFont(), s)));
        } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
            // The text beside the box.
            const int box = c->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, c) +
                            c->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, c);
            out.push_back(ReadText(img, InWindow(window, c, c->rect().adjusted(box, 0, 0, 0), s),
                                   QStringLiteral("%1 \"%2\"").arg(name, c->text()),
                                   NeededForText(c->font(), s)));
        } else if (auto* list = qobject_cast<QAbstractItemView*>(w)) {
            if (!list->model() || list->model()->rowCount() == 0) {
                continue;
            }
            QWidget* v = list->viewport();
            out.push_back(ReadText(img, InWindow(window, v, v->rect(), s),
                                   QStringLiteral("%1 lines").arg(name),
                                   NeededForText(list->font(), s)));
        } else if (auto* e = qobject_cast<CImageEdit*>(w)) {
            const bool cue = e->ShowingCue() && !e->CueText().isEmpty();
            if (!cue && e->text().isEmpty()) {
                continue;
            }
            const QRect device =
                e->TextArea().translated(DeviceOrigin(window, e, s));
            out.push_back(ReadText(img, device,
                                   QStringLiteral("%1 %2").arg(name, cue ? QStringLiteral("cue")
                                                                         : QStringLiteral("text")),
                                   NeededForText(e->font(), s)));
        }
    }
    return out;
}

/// A symbol of one colour drawn on a shaded fill, such as a state badge: `symbol` against the
/// fill of each row it crosses, the weakest pair counting (a graphical object needs 3:1). The
/// symbol lies in the middle of `box` (its middle three fifths across, from 15 % to 80 % down); a
/// row crosses it when a pixel there has the symbol's colour, and the row's fill is the most
/// common other colour of that row of `box`. No pixel of the symbol's colour reads as 1:1.
inline ContrastReading SymbolOnFillContrast(const QImage& img, const QRect& box, QRgb symbol,
                                            const QString& what) {
    ContrastReading r;
    r.what = what;
    r.needed = 3.0;
    r.ink = symbol & 0xFFFFFF;
    r.background = r.ink;
    const QRect a = box & img.rect();
    const QRect middle(a.left() + a.width() / 5, a.top() + a.height() * 15 / 100,
                       a.width() * 3 / 5, a.height() * 65 / 100);
    bool found = false;
    r.ratio = 1.0;
    for (int y = middle.top(); y <= middle.bottom(); ++y) {
        bool crossed = false;
        for (int x = middle.left(); x <= middle.right() && !crossed; ++x) {
            crossed = (img.pixel(x, y) & 0xFFFFFF) == r.ink;
        }
        if (!crossed) {
            continue;
        }
        QHash<QRgb, int> counts;
        for (int x = a.left(); x <= a.right(); ++x) {
            const QRgb p = img.pixel(x, y) & 0xFFFFFF;
            if (p != r.ink) {
                ++counts[p];
            }
        }
        QRgb fill = r.ink;
        int most = 0;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            if (it.value() > most) {
                most = it.value();
                fill = it.key();
            }
        }
        const double ratio = ContrastRatio(r.ink, fill);
        if (!found || ratio < r.ratio) {
            r.ratio = ratio;
            r.background = fill;
        }
        found = true;
    }
    return r;
}

/// The text of every visible, enabled entry of `menu` against the menu's face, in `img`, the
/// menu's own rendering (a greyed entry is an inactive control, which WCAG exempts).
inline std::vector<ContrastReading> MenuContrasts(QMenu* menu, const QImage& img) {
    std::vector<ContrastReading> readings;
    const double scale = static_cast<double>(img.width()) / std::max(1, menu->width());
    for (QAction* action : menu->actions()) {
        if (!action->isVisible() || !action->isEnabled() || action->isSeparator()) {
            continue;
        }
        const QRectF r = QRectF(menu->actionGeometry(action));
        const QRect device(qRound(r.left() * scale), qRound(r.top() * scale),
                           qRound(r.width() * scale), qRound(r.height() * scale));
        readings.push_back(
            ReadText(img, device, QStringLiteral("menu \"%1\"").arg(action->text()), 4.5));
    }
    return readings;
}

/// Each visible text field's border against the colour just outside the field (3:1 for a
/// control's boundary; the focused look's border is the focus indicator).
inline std::vector<ContrastReading> FieldBorderContrasts(QWidget* window, const QImage& img) {
    std::vector<ContrastReading> out;
    const UiScale s = UiScale::Of(window);
    for (CImageEdit* e : window->findChildren<CImageEdit*>()) {
        if (!e->isVisibleTo(window) || !e->isEnabled()) {
            continue;
        }
        const QRect box = InWindow(window, e, e->rect(), s);
        const int y = box.center().y();
        ContrastReading r;
        r.what = QStringLiteral("%1 border (%2)")
                     .arg(e->objectName(), e->IsActiveLook() ? QStringLiteral("active")
                                                             : QStringLiteral("idle"));
        r.background = img.pixel(box.left() - 2, y) & 0xFFFFFF;
        r.ink = StrongestInk(img, QRect(box.left(), y, 2, 1), r.background);
        r.ratio = ContrastRatio(r.ink, r.background);
        r.needed = 3.0;
        out.push_back(r);
    }
    return out;
}

/// A button's keyboard focus frame (a dotted line two pixels inside its edge) against the
/// button's face inside the frame.
inline ContrastReading FocusFrameContrast(QWidget* window, const QImage& img, CImageButton* b) {
    const UiScale s = UiScale::Of(window);
    const QRect box = InWindow(window, b, b->rect(), s);
    const int y = box.center().y();
    ContrastReading r;
    r.what = QStringLiteral("%1 focus frame").arg(b->objectName());
    r.background = img.pixel(box.left() + 5, y) & 0xFFFFFF;
    r.ink = StrongestInk(img, QRect(box.left() + 1, y - 3, 3, 7), r.background);
    r.ratio = ContrastRatio(r.ink, r.background);
    r.needed = 3.0;
    return r;
}

/// The readings below what they need, one line each.
inline QStringList TooLow(const std::vector<ContrastReading>& readings) {
    QStringList out;
    for (const ContrastReading& r : readings) {
        if (!r.Enough()) {
            out << r.Describe();
        }
    }
    return out;
}

/// Prints each reading under `step` (so a run shows its figures) and returns those below what
/// they need, one a line (empty when every one is enough).
inline std::string ReadingProblems(const QString& step,
                                   const std::vector<ContrastReading>& readings) {
    QTextStream out(stdout);
    for (const ContrastReading& r : readings) {
        out << step << ": " << r.Describe() << '\n';
    }
    return TooLow(readings).join(QLatin1Char('\n')).toStdString();
}

/// Measures every text and field border of `window` as rendered, prints each reading under
/// `step` (so a run shows its figures) and returns those below what they need, one a line
/// (empty when every one is enough).
inline std::string ContrastProblems(const QString& step, QWidget* window, const QImage& img) {
    std::vector<ContrastReading> readings = TextContrasts(window, img);
    for (const ContrastReading& r : FieldBorderContrasts(window, img)) {
        readings.push_back(r);
    }
    return ReadingProblems(step, readings);
}

}  // namespace widget_test
