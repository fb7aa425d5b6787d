#include "common/Announcer.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

class AccessibleAnnouncer : public QAccessibleWidget {
public:
    explicit AccessibleAnnouncer(QWidget* w) : QAccessibleWidget(w, QAccessible::Notification) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            return static_cast<CAnnouncer*>(widget())->LastAnnouncement();
        }
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* AnnouncerFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("CAnnouncer") && object && object->isWidgetType()) {
        return new AccessibleAnnouncer(static_cast<QWidget*>(object));
    }
    return nullptr;
}

}  // namespace

CAnnouncer::CAnnouncer(QWidget* parent) : QLabel(parent) {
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
    setAccessibleName(text);
    // A screen reader reads a notification out when it appears.
    hide();
    show();
    raise();
}
