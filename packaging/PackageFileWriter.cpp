// Writes the files the Debian package installs beside the programs: the route service's D-Bus
// activation file, bus policy, polkit action and systemd unit (their texts come from the route
// service itself, so the package and `wayhelm -Service` never disagree), and the application
// icon rendered at the fixed sizes of the hicolor theme.
//
// Usage: qn_package_files OUTPUT_DIR WAYHELM_PATH ICON_SVG
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <string>

#include "Registration.h"

namespace {

class PackageFileWriter {
public:
    explicit PackageFileWriter(QString outputDir) : m_outputDir(std::move(outputDir)) {}

    // Writes `content` to OUTPUT_DIR/relative, creating folders; false with a message on failure.
    bool WriteText(const QString& relative, const std::string& content) {
        QFile file(Prepare(relative));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(content.data(), static_cast<qint64>(content.size())) !=
                static_cast<qint64>(content.size())) {
            return Fail(relative, file.errorString());
        }
        return true;
    }

    // Renders the SVG icon as a square PNG of `size` pixels under the hicolor theme.
    bool WriteIcon(QSvgRenderer& svg, int size) {
        const QString relative = QStringLiteral("icons/hicolor/%1x%1/apps/quillnet.png").arg(size);
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            svg.render(&painter, QRectF(0, 0, size, size));
        }
        if (!image.save(Prepare(relative), "PNG")) {
            return Fail(relative, QStringLiteral("cannot be written"));
        }
        return true;
    }

private:
    QString Prepare(const QString& relative) {
        const QString path = QDir(m_outputDir).filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        return path;
    }

    static bool Fail(const QString& relative, const QString& why) {
        std::fprintf(stderr, "qn_package_files: %s: %s\n", qPrintable(relative), qPrintable(why));
        return false;
    }

    QString m_outputDir;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR WAYHELM_PATH ICON_SVG\n", argv[0]);
        return 2;
    }
    const std::string wayhelm = argv[2];
    if (!wayhelm::Registration::IsSafePath(wayhelm)) {
        std::fprintf(stderr, "qn_package_files: %s is not a safe absolute path\n", argv[2]);
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[3]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "qn_package_files: %s is not a readable SVG picture\n", argv[3]);
        return 1;
    }

    using wayhelm::Registration;
    PackageFileWriter out(QString::fromLocal8Bit(argv[1]));
    bool ok =
        out.WriteText(QStringLiteral("com.tavix.Wayhelm.service"),
                      Registration::ActivationFile(wayhelm, true)) &&
        out.WriteText(QStringLiteral("com.tavix.Wayhelm.conf"), Registration::BusPolicy()) &&
        out.WriteText(QStringLiteral("com.tavix.wayhelm.policy"), Registration::PolkitPolicy()) &&
        out.WriteText(QStringLiteral("wayhelm.service"), Registration::SystemdUnit(wayhelm));
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        ok = ok && out.WriteIcon(svg, size);
    }
    return ok ? 0 : 1;
}
