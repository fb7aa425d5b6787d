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
#include "app/LinkGone.h"
#include "app/SingleInstance.h"
#include "core/OutsideText.h"

// Printed by status --help; the JSON field list here matches what StatusText reads and what
// RunStatus adds ("running").
const char* const kStatusHelp =
    "Usage: quillnet-cli status [--json] [--check | --follow]\n"
    "\n"
    "Shows the connection of the running client (quillnet-cli connect or the window): the\n"
    "state, the gateway, the tunnel link, the time connected, the rates, and the\n"
    "split-tunnel routes, installed or missing, and whether IPv6 is blocked (it is while the\n"
    "tunnel carries the default route, so no IPv6 traffic goes around it).\n"
    "\n"
    "  --json       print one JSON object on one line: client, pid (a number), state\n"
    "               (disconnected, connecting, connected, reconnecting, idle-for-sleep),\n"
    "               connected (true or false), time (of the answer), gateway, link,\n"
    "               connectedSince (ISO 8601, UTC), connectedSeconds, send and receive\n"
    "               ({\"rate\", \"unit\"} as shown), sendBitsPerSecond,\n"
    "               receiveBitsPerSecond, bytesSent, bytesReceived (numbers), routes (none,\n"
    "               installing, installed, missing,\n"
    "               being restored), routeProblem, routesThroughTunnel,\n"
    "               routesAroundTunnel, ipv6 (blocked, not blocked), ipv6Blocked (true or\n"
    "               false)\n"
    "  --check      exit with status 9 unless connected (for scripts; with no other\n"
    "               option nothing is printed)\n"
    "  --follow     print the status now and again at each change of the state or the\n"
    "               routes, as the running client reports it (no polling), until it ends\n"
    "               or the output is closed\n"
    "  -h, --help   print this help\n"
    "\n"
    "With no client running it says so (with --json: {\"state\":\"not running\",\n"
    "\"running\":false,\"connected\":false}).\n"
    "\n"
    "Exit status: 0 (also with no client running), 1 the client did not answer, 2 bad\n"
    "arguments; with --check 9 when not connected.\n";

// Printed by disconnect --help; the 20 s it names is kLinkGoneWaitMs.
const char* const kDisconnectHelp =
    "Usage: quillnet-cli disconnect\n"
    "\n"
    "Disconnects the running client: the routes are removed and the link goes down. A\n"
    "running quillnet-cli connect ends (as on Ctrl-C); the window stays open, disconnected\n"
    "(as its Stop button does). Returns once that is done and the tunnel's link has left\n"
    "the system (its stack takes a few seconds to end the session); when the link is still\n"
    "there after 20 s more, it says the tunnel is still going down.\n"
    "\n"
    "  -h, --help   print this help\n"
    "\n"
    "With no client running there is nothing to disconnect: it says \"Not connected.\"\n"
    "and exits with status 0.\n"
    "\n"
    "Exit status: 0 disconnected or not connected, 1 no answer or the client could not\n"
    "disconnect (the reason on stderr), 2 bad arguments.\n";

namespace {

const QString kJson = QStringLiteral("--json");
const QString kCheck = QStringLiteral("--check");
const QString kFollow = QStringLiteral("--follow");
// 30 s for one status answer; also used by TunnelLinkIndex before a disconnect.
constexpr int kStatusWaitMs = 30000;
// Removing a long list of routes takes the route service a while.
constexpr int kDisconnectWaitMs = 150000;
// How long disconnect waits for the tunnel's link to go after the client hung up (an L2TP
// tunnel's PPP link ends its session for a few seconds).
constexpr int kLinkGoneWaitMs = 20000;
// Route lists show at most this many entries; ListText sums up the rest.
constexpr int kListShown = 8;

// False once standard output is gone (its reader closed it).
bool Print(const QString& text) {
    // Flush and the stream's error flag together tell whether the reader is still there;
    // FollowStatus uses the result to stop.
    std::fputs(text.toUtf8().constData(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// Hours are not wrapped at 24: 3725 gives "01:02:05" and 90000 gives "25:00:00".
QString Duration(qint64 seconds) {
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Every value of the answer is shown through EscapeControls: route entries and the gateway come
// from the server, and none of them may drive the terminal.
QString Shown(const QJsonValue& value) {
    return EscapeControls(value.toString());
}

// A missing rate or unit reads as an empty string, giving " " instead of an error.
QString RateText(const QJsonObject& rate) {
    return QStringLiteral("%1 %2").arg(Shown(rate.value(QStringLiteral("rate"))),
                                       Shown(rate.value(QStringLiteral("unit"))));
}

// "a, b, c and 12 more"
QString ListText(const QJsonArray& list) {
    // With 20 entries the first 8 are shown, followed by " and 12 more"; with 8 or fewer the list
    // is shown whole.
    QStringList shown;
    for (qsizetype i = 0; i < list.size() && i < kListShown; ++i) {
        shown.append(Shown(list.at(i)));
    }
    QString text = shown.join(QStringLiteral(", "));
    if (list.size() > kListShown) {
        text += QStringLiteral(" and %1 more").arg(list.size() - kListShown);
    }
    return text;
}

// Builds the text form of one status answer. Anything other than the state "connected" stops after
// the client and state lines, so the remaining fields are read only for a live tunnel.
QString StatusText(const QJsonObject& status) {
    const auto field = [&](const char* name) { return Shown(status.value(QLatin1String(name))); };
    QString text = QStringLiteral("client:     %1 (pid %2)\n")
                       .arg(field("client"))
                       .arg(status.value(QStringLiteral("pid")).toInteger());
    text += QStringLiteral("state:      %1\n").arg(field("state"));
    if (field("state") != QLatin1String("connected")) {
        return text;
    }
    // The time arrives as ISO 8601 in UTC and is shown in local time; an unparsable string yields
    // an invalid date and an empty "since".
    const QDateTime since = QDateTime::fromString(field("connectedSince"), Qt::ISODate);
    text += QStringLiteral("gateway:    %1\n").arg(field("gateway"));
    text += QStringLiteral("link:       %1\n").arg(field("link"));
    text += QStringLiteral("connected:  %1 (since %2)\n")
                .arg(Duration(status.value(QStringLiteral("connectedSeconds")).toInteger()),
                     since.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    // Any ipv6 value other than exactly "blocked" is shown as not blocked.
    text += field("ipv6") == QLatin1String("blocked")
                ? QStringLiteral("IPv6:       blocked while the tunnel carries the default route\n")
                : QStringLiteral("IPv6:       not blocked\n");
    text += QStringLiteral("rates:      send %1, receive %2\n")
                .arg(RateText(status.value(QStringLiteral("send")).toObject()),
                     RateText(status.value(QStringLiteral("receive")).toObject()));
    const QJsonArray through = status.value(QStringLiteral("routesThroughTunnel")).toArray();
    const QJsonArray around = status.value(QStringLiteral("routesAroundTunnel")).toArray();
    const QString routes = field("routes");
    // With no routes prescribed, the counts and lists are skipped.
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
    // Only "installed" and "being restored" label the lists under their own name; every other
    // value, "installing" included, labels them "missing": routes "installing" with 3 prefixes
    // prints "  missing through the tunnel: …".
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
    // An empty socket path, as well as one with no file behind it, counts as no client.
    const QString path = CSingleInstance::SocketPath();
    return !path.isEmpty() && QFile::exists(path);
}

// status --follow: one status for each change the running client reports.
int FollowStatus(bool json) {
    // Follows the running client's reports until it ends. Each line Watch delivers is one status
    // object, printed as JSON with "running" added or as text with a blank line after it. The
    // callback returns Print's result, so a closed output ends the watch. A watch that ends
    // normally exits 0; no endpoint or no instance behind it prints the not-running answer and
    // exits 0; anything else is a failure (1).
    QString error;
    CSingleInstance::NoAnswer why = CSingleInstance::NoAnswer::Silent;
    const bool present = EndpointPresent();
    const bool ended = present && CSingleInstance::Watch(
                                      [json](const QByteArray& line) {
                                          const QJsonObject status =
                                              QJsonDocument::fromJson(line).object();
                                          if (json) {
                                              QJsonObject shown = status;
                                              shown.insert(QStringLiteral("running"), true);
                                              return Print(QString::fromUtf8(QJsonDocument(shown).toJson(
                                                               QJsonDocument::Compact)) +
                                                           QLatin1Char('\n'));
                                          }
                                          return Print(StatusText(status) + QLatin1Char('\n'));
                                      },
                                      &error, &why);
    if (ended) {
        return kExitSuccess;
    }
    if (!present || why == CSingleInstance::NoAnswer::NoInstance) {
        Print(json ? QStringLiteral(
                         "{\"state\":\"not running\",\"running\":false,\"connected\":false}\n")
                   : QStringLiteral("No QuillNET client is running.\n"));
        return kExitSuccess;
    }
    PrintError(QStringLiteral("status: %1").arg(error));
    return kExitFailure;
}

}  // namespace

// Prints the running client's status once, or hands over to FollowStatus. With --check the exit
// status is 9 whenever the state is not "connected", including when no client runs; --json still
// prints with --check, and text is printed only without it.
int RunStatus(const QStringList& arguments) {
    QString error;
    const std::optional<CliOptions> options =
        ParseCliOptions(arguments, {}, {kJson, kCheck, kFollow}, error);
    if (!options) {
        PrintError(QStringLiteral("status: %1 (see quillnet-cli status --help)").arg(error));
        return kExitUsage;
    }
    if (options->help) {
        PrintHelp(kStatusHelp);
        return kExitSuccess;
    }
    const bool json = options->flags.contains(kJson);
    const bool check = options->flags.contains(kCheck);
    if (options->flags.contains(kFollow)) {
        // Following never ends by itself, so a single connected-or-not answer cannot be given; the
        // combination is a usage error.
        if (check) {
            PrintError(QStringLiteral("status: --check and --follow exclude each other"));
            return kExitUsage;
        }
        return FollowStatus(json);
    }
    // --check alone answers by its exit status only.
    const bool quiet = check && !json;
    const bool present = EndpointPresent();
    const std::optional<QByteArray> answer =
        present ? CSingleInstance::Request("status", kStatusWaitMs, &error) : std::nullopt;
    if (!answer) {
        // An endpoint that takes no connection was left behind by a client that ended.
        if (!present || error == QLatin1String("no QuillNET client is running")) {
            if (!quiet) {
                Print(json ? QStringLiteral(
                                 "{\"state\":\"not running\",\"running\":false,\"connected\":false}\n")
                           : QStringLiteral("No QuillNET client is running.\n"));
            }
            return check ? kExitNotConnected : kExitSuccess;
        }
        PrintError(QStringLiteral("status: %1").arg(error));
        return kExitFailure;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*answer, &parseError);
    // A non-object answer is shown cut to its first 200 bytes; PrintError writes out its control
    // characters.
    if (!document.isObject()) {
        PrintError(QStringLiteral("status: the running client answered \"%1\"")
                       .arg(QString::fromUtf8(answer->left(200))));
        return kExitFailure;
    }
    QJsonObject status = document.object();
    if (json) {
        status.insert(QStringLiteral("running"), true);
        Print(QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Compact)) +
              QLatin1Char('\n'));
    } else if (!quiet) {
        Print(StatusText(status));
    }
    if (check && status.value(QStringLiteral("state")).toString() != QLatin1String("connected")) {
        return kExitNotConnected;
    }
    return kExitSuccess;
}

namespace {

// The kernel's index of the running client's tunnel link, from its status; 0 when it has none
// (not connected, or no such link in this network namespace).
int TunnelLinkIndex() {
    // Asks for one status and reads its link; a failed request, an unparsable answer or any state
    // other than connected or reconnecting gives 0.
    QString error;
    const std::optional<QByteArray> answer =
        CSingleInstance::Request("status", kStatusWaitMs, &error);
    if (!answer) {
        return 0;
    }
    const QJsonObject status = QJsonDocument::fromJson(*answer).object();
    const QString state = status.value(QStringLiteral("state")).toString();
    if (state != QLatin1String("connected") && state != QLatin1String("reconnecting")) {
        return 0;
    }
    return LinkIndex(status.value(QStringLiteral("link")).toString());
}

}  // namespace

// Asks the running client to disconnect, then waits for the tunnel's link to leave the system.
// Every way of ending up disconnected exits 0, including no client, a window already disconnected,
// and a link still present after the wait; only a failed request or an error answer exits 1.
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
    // Nothing to disconnect is the state asked for: scripts run disconnect unconditionally.
    if (!EndpointPresent()) {
        Print(QStringLiteral("Not connected.\n"));
        return kExitSuccess;
    }
    // The tunnel's link, known before the hang-up: the one to wait for after it.
    const int link = TunnelLinkIndex();
    CSingleInstance::NoAnswer why = CSingleInstance::NoAnswer::Silent;
    const std::optional<QByteArray> answer =
        CSingleInstance::Request("disconnect", kDisconnectWaitMs, &error, 64 << 20, &why);
    // The endpoint existed but nobody took the connection: the same outcome as no endpoint.
    if (!answer && why == CSingleInstance::NoAnswer::NoInstance) {
        Print(QStringLiteral("Not connected.\n"));
        return kExitSuccess;
    }
    if (!answer) {
        PrintError(QStringLiteral("disconnect: %1").arg(error));
        return kExitFailure;
    }
    // Matched as this exact answer; other "error " answers are failures.
    if (*answer == "error the window is not connected") {
        Print(QStringLiteral("Not connected.\n"));
        return kExitSuccess;
    }
    // The "error " prefix is dropped from the reason: "error routes busy" is shown as "disconnect:
    // routes busy".
    if (*answer != "ok") {
        PrintError(
            QStringLiteral("disconnect: %1")
                .arg(QString::fromUtf8(answer->startsWith("error ") ? answer->mid(6) : *answer)));
        return kExitFailure;
    }
    // A link still present after the wait is reported but exits 0, since the client itself has
    // disconnected.
    if (!WaitForLinkGone(link, kLinkGoneWaitMs)) {
        Print(QStringLiteral("Disconnected; the tunnel is still going down.\n"));
        return kExitSuccess;
    }
    Print(QStringLiteral("Disconnected.\n"));
    return kExitSuccess;
}
