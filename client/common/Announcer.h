#pragma once

#include <QLabel>
#include <QList>
#include <QPointer>

/// Speaks to screen readers: each Announce shows a new notification object whose name is the
/// text, which screen readers read out when it appears (AT-SPI "object:state-changed:showing"
/// of a "notification"). A screen reader asks for the name when the event reaches it, which may
/// be after the next announcement: each text therefore has an object of its own whose name never
/// changes, and the last few stay until a later one replaces them. The objects and their
/// holder are one-pixel transparent children that draw nothing and never take the focus.
class CAnnouncer : public QLabel {
    Q_OBJECT
public:
    /// How many announcements stay readable after they were made.
    static constexpr int kKept = 16;

    explicit CAnnouncer(QWidget* parent);

    /// Has `text` read out; an empty text does nothing.
    void Announce(const QString& text);
    /// The last text announced.
    QString LastAnnouncement() const { return m_last; }

protected:
    void paintEvent(QPaintEvent*) override {}

private:
    QString m_last;
    QList<QPointer<QWidget>> m_kept;  // the announcements still readable, oldest first
};
