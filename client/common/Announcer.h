#pragma once

#include <QLabel>

/// Speaks to screen readers: each Announce shows a notification object whose name is the text,
/// which screen readers read out when it appears (AT-SPI "object:state-changed:showing" of a
/// "notification"). It is a one-pixel transparent child that draws nothing and never takes the
/// focus; the widget's own text stays empty.
class CAnnouncer : public QLabel {
    Q_OBJECT
public:
    explicit CAnnouncer(QWidget* parent);

    /// Has `text` read out; an empty text does nothing.
    void Announce(const QString& text);
    /// The last text announced.
    QString LastAnnouncement() const { return m_last; }

protected:
    void paintEvent(QPaintEvent*) override {}

private:
    QString m_last;
};
