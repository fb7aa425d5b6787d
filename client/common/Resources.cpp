/*
 * Maps resource numbers to SVG drawings and renders them at any requested size. Find looks a
 * number up in one of two tables. Path, NativeSize and Render all start from that lookup. Render
 * keeps every image it draws, keyed by drawing and size, behind a mutex. RenderedIconEngine adds
 * its own per-size pixmap cache on top of Render, which lets one QIcon serve any size.
 */
#include "common/Resources.h"

#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <memory>
#include <mutex>

namespace {

// file is the drawing's base name, with no path or extension. w and h are the picture's own size
// in pixels.
struct Entry {
    int id;
    const char* file;
    int w;
    int h;
};

// clang-format off
const Entry kIcons[] = {
    {138, "title-close-normal", 16, 16}, {139, "title-close-hover", 16, 16}, {140, "title-close-pressed", 16, 16},
    {218, "title-close-normal", 24, 24}, {220, "title-close-hover", 24, 24}, {222, "title-close-pressed", 24, 24},
    {219, "title-close-normal", 32, 32}, {221, "title-close-hover", 32, 32}, {223, "title-close-pressed", 32, 32},
    {132, "title-min-normal", 16, 16}, {133, "title-min-hover", 16, 16}, {134, "title-min-pressed", 16, 16},
    {237, "title-min-normal", 24, 24}, {238, "title-min-hover", 24, 24}, {239, "title-min-pressed", 24, 24},
    {233, "title-min-normal", 32, 32}, {234, "title-min-hover", 32, 32}, {236, "title-min-pressed", 32, 32},
    {156, "title-about-normal", 16, 16}, {157, "title-about-hover", 16, 16}, {158, "title-about-pressed", 16, 16},
    {230, "title-about-normal", 24, 24}, {231, "title-about-hover", 24, 24}, {232, "title-about-pressed", 24, 24},
    {227, "title-about-normal", 32, 32}, {228, "title-about-hover", 32, 32}, {229, "title-about-pressed", 32, 32},
    {250, "title-altclose-normal", 16, 16}, {260, "title-altclose-hover", 16, 16}, {270, "title-altclose-pressed", 16, 16},
    {243, "title-altclose-normal", 24, 24}, {244, "title-altclose-hover", 24, 24}, {245, "title-altclose-pressed", 24, 24},
    {240, "title-altclose-normal", 32, 32}, {241, "title-altclose-hover", 32, 32}, {242, "title-altclose-pressed", 32, 32},
    {185, "notice-error", 24, 24}, {292, "notice-error", 24, 24}, {291, "notice-error", 32, 32},
    {189, "notice-warning", 24, 24}, {294, "notice-warning", 24, 24}, {293, "notice-warning", 32, 32},
    {186, "notice-information", 24, 24}, {296, "notice-information", 24, 24}, {295, "notice-information", 32, 32},
    {188, "notice-success", 24, 24}, {290, "notice-success", 24, 24}, {289, "notice-success", 32, 32},
    {155, "nav-home", 16, 16}, {248, "nav-home", 24, 24}, {249, "nav-home", 32, 32},
    {187, "nav-setting", 16, 16}, {253, "nav-setting", 24, 24}, {254, "nav-setting", 32, 32},
    {162, "nav-log", 16, 16}, {251, "nav-log", 24, 24}, {252, "nav-log", 32, 32},
    {235, "nav-signout", 16, 16}, {255, "nav-signout", 24, 24}, {256, "nav-signout", 32, 32},
    {180, "field-password", 16, 16}, {264, "field-password", 24, 24}, {262, "field-password", 32, 32},
    {275, "field-user", 16, 16}, {267, "field-user", 24, 24}, {269, "field-user", 32, 32},
    {183, "field-customer", 16, 16}, {257, "field-customer", 24, 24}, {259, "field-customer", 32, 32},
    {315, "field-code", 16, 16}, {317, "field-code", 24, 24}, {316, "field-code", 32, 32},
    {203, "new-badge", 24, 11}, {278, "new-badge", 24, 11}, {213, "new-badge", 48, 22},
    {128, "app", 64, 64},
    {400, "tray-connected", 64, 64}, {401, "tray-connecting", 64, 64}, {402, "tray-idle", 64, 64},
};

// Numbers here may repeat numbers from kIcons, such as 189, 240 and 255. The two tables are
// searched separately, so they never clash.
const Entry kPngs[] = {
    {146, "separator", 1, 38},
    {240, "logo-banner", 222, 54}, {217, "logo-banner", 340, 79}, {216, "logo-banner", 446, 104},
    {224, "user", 48, 48}, {225, "user", 75, 75}, {226, "user", 100, 100},
    {159, "logo-home", 150, 32}, {246, "logo-home", 226, 60}, {247, "logo-home", 289, 68},
    {299, "logo-home", 146, 31}, {300, "logo-home", 226, 60}, {301, "logo-home", 289, 68},
    {189, "clock", 16, 16}, {272, "clock", 14, 14}, {273, "clock", 20, 20},
    {210, "arrow-receive", 9, 9}, {285, "arrow-receive", 10, 10}, {286, "arrow-receive", 16, 16},
    {255, "arrow-send", 9, 9}, {288, "arrow-send", 10, 10}, {287, "arrow-send", 16, 16},
    {309, "link", 9, 10}, {311, "link", 14, 15}, {310, "link", 18, 20},
    {197, "upgrade", 58, 68}, {284, "upgrade", 88, 102}, {204, "upgrade", 117, 137},
    {305, "privacy", 30, 33}, {307, "privacy", 45, 49}, {306, "privacy", 60, 65},
};
// clang-format on

const Entry* Find(Resources::Kind kind, int id) {
    // A linear scan returns the first entry with the number. The pointer refers to the static
    // table, so it stays valid. An unknown number gives nullptr.
    if (kind == Resources::Kind::Icon) {
        for (const Entry& e : kIcons) {
            if (e.id == id) {
                return &e;
            }
        }
    } else {
        for (const Entry& e : kPngs) {
            if (e.id == id) {
                return &e;
            }
        }
    }
    return nullptr;
}

// An icon drawn from its SVG source at each size as it is first asked for (a window's first
// paint need not wait for sizes no one shows), and kept. Copies share what was drawn.
class RenderedIconEngine : public QIconEngine {
public:
    // The cache is held through a shared_ptr, so clones made by clone() add to, and read from, the
    // same pixmaps.
    explicit RenderedIconEngine(int id)
        : m_id(id), m_drawn(std::make_shared<QHash<quint64, QPixmap>>()) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        // An empty size returns a null pixmap and caches nothing.
        if (size.isEmpty()) {
            return QPixmap();
        }
        // Width goes in the high 32 bits and height in the low ones. For example, 24×32 packs as
        // 24 << 32 | 32. Mode and state are not part of the key, so every mode gets the same
        // pixmap.
        const quint64 key = quint64(uint(size.width())) << 32 | uint(size.height());
        auto it = m_drawn->constFind(key);
        if (it == m_drawn->constEnd()) {
            it = m_drawn->insert(
                key, QPixmap::fromImage(Resources::Render(Resources::Kind::Icon, m_id, size)));
        }
        return *it;
    }

    // Any requested size can be rendered, so it is returned unchanged.
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

    // This list only tells callers which sizes to expect; pixmap() renders other sizes too.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (int edge : {16, 22, 24, 32, 48, 64, 128, 256}) {
            sizes.append(QSize(edge, edge));
        }
        return sizes;
    }

    QIconEngine* clone() const override { return new RenderedIconEngine(*this); }

    // Qt uses this name to identify the engine type.
    QString key() const override { return QStringLiteral("QuillnetRenderedIcon"); }

private:
    int m_id;
    std::shared_ptr<QHash<quint64, QPixmap>> m_drawn;  // by width << 32 | height
};

}  // namespace

namespace Resources {

QString Path(Kind kind, int id) {
    const Entry* e = Find(kind, id);
    // For example, icon 138 gives ":/res/title-close-normal.svg".
    return e ? QStringLiteral(":/res/%1.svg").arg(QLatin1String(e->file)) : QString();
}

QSize NativeSize(Kind kind, int id) {
    const Entry* e = Find(kind, id);
    return e ? QSize(e->w, e->h) : QSize();
}

QImage Render(Kind kind, int id, QSize size) {
    const Entry* e = Find(kind, id);
    if (!e) {
        return QImage();
    }
    // When no size is given, the table's native size is used, and that size also forms the cache
    // key.
    if (size.isEmpty()) {
        size = QSize(e->w, e->h);
    }
    // Several numbers name one drawing at one size (a field's icon idle and focused, a title
    // button in its looks), so each drawing is rendered once per size and kept.
    static std::mutex drawnMutex;
    // Function-local statics are created once, even on first use from several threads.
    static QHash<QString, QImage> rendered;
    // The key uses the file name and the size, but not the number. So 138 and 218 at the same size
    // share one image.
    const QString key =
        QStringLiteral("%1@%2x%3").arg(QLatin1String(e->file)).arg(size.width()).arg(size.height());
    {
        // The lock is held only for lookup and insertion, not while rendering. Two threads may
        // therefore both render one key, and the later insert simply replaces the earlier image.
        std::lock_guard lock(drawnMutex);
        if (const auto it = rendered.constFind(key); it != rendered.constEnd()) {
            return *it;
        }
    }
    QSvgRenderer svg(Path(kind, id));
    // An unreadable source gives a null image and is not cached, so the next call tries again.
    if (!svg.isValid()) {
        return QImage();
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Keep the drawing's proportions; a slightly different target shape gets margins.
    QSizeF drawn = svg.viewBoxF().size();
    if (drawn.isEmpty()) {
        drawn = svg.defaultSize();
    }
    // For example, a 24×11 drawing asked for at 48×48 scales to 48×22. It is then placed at y =
    // (48 − 22) / 2 = 13.
    drawn.scale(size, Qt::KeepAspectRatio);
    const QRectF target((size.width() - drawn.width()) / 2.0,
                        (size.height() - drawn.height()) / 2.0, drawn.width(), drawn.height());
    svg.render(&p, target);
    // The painter is ended before the image is stored and returned.
    p.end();
    std::lock_guard lock(drawnMutex);
    rendered.insert(key, image);
    return image;
}

QIcon Icon(int iconId) {
    // Each call creates a separate engine with its own pixmap cache. The QIcon takes ownership of
    // the engine.
    return QIcon(new RenderedIconEngine(iconId));
}

QIcon ProductIcon() {
    // One icon for every window: the sizes rendered for one are there for the next.
    static const QIcon product = Icon(ResourceId::kWindowIcon);
    return product;
}

}  // namespace Resources
