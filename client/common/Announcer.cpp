/*
 * Makes screen readers speak short texts by showing a new, never-renamed child widget for each
 * one. A QAccessible factory installed once gives the CAnnouncer holder a nameless Grouping
 * interface and each child named "announcement" a Notification interface named by its text.
 * Announce sets the last text, deletes the oldest children beyond kKept, then shows the holder and
 * the new child, and that appearance is what gets read out.
 */
#include "common/Announcer.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

// One announcement: a notification whose name is its text, from its making to its end.
class CAnnouncement : public QWidget {
public:
    // The accessible name is set once here and never changed, so a reader that asks late still
    // hears this text. The widget is 1×1 at the corner, never takes focus, and lets the mouse
    // through.
    CAnnouncement(const QString& text, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("announcement"));
        setAccessibleName(text);
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(0, 0, 1, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
};

class AccessibleAnnouncement : public QAccessibleWidget {
public:
    explicit AccessibleAnnouncement(QWidget* w)
        : QAccessibleWidget(w, QAccessible::Notification) {}
};

// The holder is a plain, nameless group: only the announcements are read out.
class AccessibleHolder : public QAccessibleWidget {
public:
    explicit AccessibleHolder(QWidget* w) : QAccessibleWidget(w, QAccessible::Grouping) {}
    QString text(QAccessible::Text) const override { return {}; }
};

// Installed factories are asked for every object. The holder is matched by class name; an
// announcement by its object name and a CAnnouncer parent, so other widgets named "announcement"
// keep their usual interface.
QAccessibleInterface* AnnouncerFactory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) {
        return nullptr;
    }
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("CAnnouncer")) {
        return new AccessibleHolder(widget);
    }
    if (object->objectName() == QLatin1String("announcement") &&
        qobject_cast<CAnnouncer*>(object->parent()) != nullptr) {
        return new AccessibleAnnouncement(widget);
    }
    return nullptr;
}

}  // namespace

CAnnouncer::CAnnouncer(QWidget* parent) : QLabel(parent) {
    // The function-local static installs the factory once per process, when the first CAnnouncer
    // is made.
    static const bool installed = [] {
        QAccessible::installFactory(&AnnouncerFactory);
        return true;
    }();
    (void)installed;
    setObjectName(QStringLiteral("announcer"));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 1, 1);
    hide();
}

void CAnnouncer::Announce(const QString& text) {
    if (text.isEmpty()) {
        return;
    }
    m_last = text;
    // Entries whose widget was already deleted elsewhere have turned null; dropping them first
    // keeps the count below honest.
    m_kept.removeAll(nullptr);
    // With kKept at 16 and 16 kept, the oldest one is deleted, leaving 15, and the new one brings
    // the list back to 16.
    while (m_kept.size() >= kKept) {
        delete m_kept.takeFirst().data();
    }
    // A screen reader reads a notification out when it appears.
    auto* announcement = new CAnnouncement(text, this);
    m_kept.append(announcement);
    // The holder starts hidden; it is shown and raised over its siblings so the new child can
    // appear and be announced.
    show();
    raise();
    announcement->show();
}
