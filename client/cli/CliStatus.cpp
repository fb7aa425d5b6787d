// quillnet-cli status and quillnet-cli disconnect: requests to the running client through its
// per-user endpoint.
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

#include "cli/CliOptions.h"
#include "cli/CliVerbs.h"
#include "app/SingleInstance.h"

const char* const kStatusHelp =
    "Usage: quillnet-cli status [--json]\n"
    "\n"
    "Shows the connection of the running client (quillnet-cli connect or the window): the\n"
    "state, the gateway, the tunnel link, the time connected, the rates, and the\n"
    "split-tunnel routes, installed or missing, and whether IPv6 is blocked (it is while the\n"
    "tunnel carries the default route, so no IPv6 traffic goes around it).\n"
    "\n"
    "  --json       print one JSON object on one line: client, pid, state, gateway, link,\n"
    "               connectedSince (ISO 8601, UTC), connectedSeconds, send and receive\n"
    "               ({\"rate\", \"unit\"}), routes (none, installing, installed, missing,\n"
    "               being restored),\n"
    "               routeProblem, routesThroughTunnel, routesAroundTunnel, ipv6 (blocked,\n"
    "               not blocked)\n"
    "  -h, --help   print this help\n"
    "\n"
    "With no client running it says so (with --json: {\"state\":\"not running\"}).\n"
    "\n"
    "Exit status: 0 (also with no client running), 1 the client did not answer, 2 bad\n"
    "arguments.\n";

const char* const kDisconnectHelp =
    "Usage: quillnet-cli disconnect\n"
    "\n"
    "Disconnects the running client: the routes are removed and the link goes down. A\n"
    "running quillnet-cli connect ends (as on Ctrl-C); the window stays open, disconnected\n"
    "(as its Stop button does). Returns once that is done.\n"
    "\n"
    "  -h, --help   print this help\n"
    "\n"
    "Exit status: 0 disconnected, 1 no client running, not connected, or no answer (the\n"
    "reason on stderr), 2 bad arguments.\n";

namespace {

const QString kJson = QStringLiteral("--json");
constexpr int kStatusWaitMs = 30000;
// Removing a long list of routes takes the route service a while.
constexpr int kDisconnectWaitMs = 150000;
constexpr int kListShown = 8;

void Print(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QString Duration(qint64 seconds) {
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString RateText(const QJsonObject& rate) {
    return QStringLiteral("%1 %2").arg(rate.value(QStringLiteral("rate")).toString(),
                                       rate.value(QStringLiteral("unit")).toString());
}

// "a, b, c and 12 more"
QString ListText(const QJsonArray& list) {
    QStringList shown;
    for (qsizetype i = 0; i < list.size() && i < kListShown; ++i) {
        shown.append(list.at(i).toString());
    }
    QString text = shown.join(QStringLiteral(", "));
    if (list.size() > kListShown) {
        text += QStringLiteral(" and %1 more").arg(list.size() - kListShown);
    }
    return text;
}

QString StatusText(const QJsonObject& status) {
    const auto field = [&](const char* name) {
        return status.value(QLatin1String(name)).toString();
    };
    QString text = QStringLiteral("client:     %1 (pid %2)\n")
                       .arg(field("client"))
                       .arg(status.value(QStringLiteral("pid")).toInteger());
    text += QStringLiteral("state:      %1\n").arg(field("state"));
    if (field("state") != QLatin1String("connected")) {
        return text;
    }
    const QDateTime since = QDateTime::fromString(field("connectedSince"), Qt::ISODate);
    text += QStringLiteral("gateway:    %1\n").arg(field("gateway"));
    text += QStringLiteral("link:       %1\n").arg(field("link"));
    text += QStringLiteral("connected:  %1 (since %2)\n")
                .arg(Duration(status.value(QStringLiteral("connectedSeconds")).toInteger()),
                     since.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    text += field("ipv6") == QLatin1String("blocked")
                ? QStringLiteral("IPv6:       blocked while the tunnel carries the default route\n")
                : QStringLiteral("IPv6:       not blocked\n");
    text += QStringLiteral("rates:      send %1, receive %2\n")
                .arg(RateText(status.value(QStringLiteral("send")).toObject()),
                     RateText(status.value(QStringLiteral("receive")).toObject()));
    const QJsonArray through = status.value(QStringLiteral("routesThroughTunnel")).toArray();
    const QJsonArray around = status.value(QStringLiteral("routesAroundTunnel")).toArray();
    const QString routes = field("routes");
    if (routes == QLatin1String("none")) {
        text += QStringLiteral("routes:     none prescribed\n");
        return text;
    }
    text += QStringLiteral("routes:     %1 (%2 through the tunnel, %3 around it)\n")
                .arg(routes)
                .arg(through.size())
                .arg(around.size());
    if (!field("routeProblem").isEmpty()) {
        text += QStringLiteral("            %1\n").arg(field("routeProblem"));
    }
    const QString state = routes == QLatin1String("installed") ||
                                  routes == QLatin1String("being restored")
                              ? routes
                              : QStringLiteral("missing");
    if (!through.isEmpty()) {
        text += QStringLiteral("  %1 through the tunnel: %2\n").arg(state, ListText(through));
    }
    if (!around.isEmpty()) {
        text += QStringLiteral("  %1 around the tunnel:  %2\n").arg(state, ListText(around));
    }
    return text;
}

// Whether the endpoint exists at all: a missing one means no client runs, which for status is
// an answer rather than a failure.
bool EndpointPresent() {
    const QString path = CSingleInstance::socketPath();
    return !path.isEmpty() && QFile::exists(path);
}

}  // namespace

int RunStatus(const QStringList& arguments) {
    QString error;
    const std::optional<CliOptions> options = ParseCliOptions(arguments, {}, {kJson}, error);
    if (!options) {
        PrintError(QStringLiteral("status: %1 (see quillnet-cli status --help)").arg(error));
        return kExitUsage;
    }
    if (options->help) {
        PrintHelp(kStatusHelp);
        return kExitSuccess;
    }
    const bool json = options->flags.contains(kJson);
    const bool present = EndpointPresent();
    const std::optional<QByteArray> answer =
        present ? CSingleInstance::request("status", kStatusWaitMs, &error) : std::nullopt;
    if (!answer) {
        // An endpoint that takes no connection was left behind by a client that ended.
        if (!present || error == QLatin1String("no Quillnet client is running")) {
            Print(json ? QStringLiteral("{\"state\":\"not running\"}\n")
                       : QStringLiteral("No Quillnet client is running.\n"));
            return kExitSuccess;
        }
        PrintError(QStringLiteral("status: %1").arg(error));
        return kExitFailure;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*answer, &parseError);
    if (!document.isObject()) {
        PrintError(QStringLiteral("status: the running client answered \"%1\"")
                       .arg(QString::fromUtf8(answer->left(200))));
        return kExitFailure;
    }
    Print(json ? QString::fromUtf8(document.toJson(QJsonDocument::Compact)) + QLatin1Char('\n')
               : StatusText(document.object()));
    return kExitSuccess;
}

int RunDisconnect(const QStringList& arguments) {
    QString error;
    const std::optional<CliOptions> options = ParseCliOptions(arguments, {}, {}, error);
    if (!options) {
        PrintError(
            QStringLiteral("disconnect: %1 (see quillnet-cli disconnect --help)").arg(error));
        return kExitUsage;
    }
    if (options->help) {
        PrintHelp(kDisconnectHelp);
        return kExitSuccess;
    }
    if (!EndpointPresent()) {
        PrintError(QStringLiteral("disconnect: no Quillnet client is running"));
        return kExitFailure;
    }
    const std::optional<QByteArray> answer =
        CSingleInstance::request("disconnect", kDisconnectWaitMs, &error);
    if (!answer) {
        PrintError(QStringLiteral("disconnect: %1").arg(error));
        return kExitFailure;
    }
    if (*answer != "ok") {
        PrintError(
            QStringLiteral("disconnect: %1")
                .arg(QString::fromUtf8(answer->startsWith("error ") ? answer->mid(6) : *answer)));
        return kExitFailure;
    }
    Print(QStringLiteral("Disconnected.\n"));
    return kExitSuccess;
}
