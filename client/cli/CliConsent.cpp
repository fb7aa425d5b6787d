/*
 * Gets privacy-policy consent for the command line before anything is sent: stored consent is
 * reused, the accept option records it directly, and otherwise the user is asked on the
 * controlling terminal. No terminal, a refusal or a failed recording prints an error and gives
 * false.
 */
#include "cli/CliConsent.h"

#include <cstdio>
#include <optional>
#include <string>

#include "account/PrivacyConsent.h"
#include "cli/CliOptions.h"
#include "core/Deployment.h"
#include "text/Texts.h"

namespace {

// Asks on the controlling terminal, not on standard input, which may carry the password. No
// value when the process has no terminal.
std::optional<bool> AskOnTerminal() {
    std::FILE* terminal = std::fopen("/dev/tty", "r+");
    if (terminal == nullptr) {
        return std::nullopt;
    }
    const QString question =
        QStringLiteral("%1\n%2\nPlease check our Privacy Policy: %3\nAccept? [y/N] ")
            .arg(PrivacyPolicyTitle(), Text(kTextPrivacyStatement), Deployment().privacyPolicyUrl);
    std::fputs(question.toUtf8().constData(), terminal);
    // Flushes so the question shows before the read blocks.
    std::fflush(terminal);
    std::string answer;
    int c = 0;
    // Reads one line; end of input before a newline ends it early, giving a short or empty answer.
    while ((c = std::fgetc(terminal)) != EOF && c != '\n') {
        answer.push_back(static_cast<char>(c));
    }
    std::fclose(terminal);
    const QString reply = QString::fromStdString(answer).trimmed().toLower();
    // Only "y" or "yes", in any case and with surrounding spaces, counts; an empty reply means no,
    // as [y/N] shows.
    return reply == QStringLiteral("y") || reply == QStringLiteral("yes");
}

}  // namespace

bool EnsurePrivacyConsent(bool acceptOption) {
    if (!NeedsPrivacyConsent()) {
        return true;
    }
    if (acceptOption) {
        return RecordPrivacyConsent(true);
    }
    const std::optional<bool> accepted = AskOnTerminal();
    if (!accepted) {
        PrintError(QStringLiteral("the privacy policy (%1) has not been accepted; nothing was "
                                  "sent. Run this on a terminal to be asked, or pass %2")
                       .arg(Deployment().privacyPolicyUrl, kAcceptPrivacyPolicy));
        return false;
    }
    // A no is passed on as false; any false result from recording ends here.
    if (!RecordPrivacyConsent(*accepted)) {
        PrintError(QStringLiteral("the privacy policy was not accepted; nothing was sent"));
        return false;
    }
    return true;
}
