#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QUrl>
#include <functional>

/// A text link that opens its URL in the default browser when clicked, or when Enter or the
/// space bar is pressed on it. It draws in three colours (normal, mouse over, visited),
/// underlines itself while the mouse is over it, and takes its parent's font at its first draw.
class CHyperlink : public QAbstractButton {
    Q_OBJECT
public:
    enum Alignment { AlignLeft = 0, AlignRight = 1, AlignCenter = 2 };
    using UrlOpener = std::function<bool(const QUrl&)>;

    explicit CHyperlink(QWidget* parent = nullptr);

    void SetURL(const QUrl& url) { m_url = url; }
    QUrl Url() const { return m_url; }
    /// Replaces how the URL is opened (QDesktopServices by default).
    void SetUrlOpener(UrlOpener opener) { m_opener = std::move(opener); }

    /// Replaces the normal font with a 20-point regular font of the face; a font set before the
    /// first draw is replaced by the parent's font there.
    void SetLinkFace(const QString& face);
    /// The size that fits the text with 6 pixels on every side; resizes, and when asked
    /// centres the link in its old rectangle.
    QSize SizeToContent(bool centerVertically = false, bool centerHorizontally = false);

    QColor m_normalColor;
    QColor m_hoverColor;
    QColor m_visitedColor;
    bool m_useParentFont = true;
    bool m_alwaysUnderline = false;
    bool m_multiLine = false;
    Alignment m_alignment = AlignLeft;

    bool IsVisited() const { return m_visited; }
    bool IsHovering() const { return m_hover; }
    QFont NormalFont() const { return m_normalFont; }
    /// The font and colour the link is drawn with now.
    QFont CurrentFont() const;
    QColor CurrentColor() const;
    QSize sizeHint() const override;

signals:
    /// The link tried to open its URL; `opened` tells whether that worked.
    void LinkActivated(const QUrl& url, bool opened);

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void keyReleaseEvent(QKeyEvent*) override;

private:
    void Open();

    QUrl m_url;
    UrlOpener m_opener;
    QFont m_normalFont;
    bool m_fontTakenFromParent = false;
    bool m_drawn = false;
    bool m_visited = false;
    bool m_hover = false;
};
