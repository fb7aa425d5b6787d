// quillnet-cli: the client without a window. main() only picks the verb.
#include <QCoreApplication>

#include <cstdio>

#include "cli/CliOptions.h"
#include "cli/CliVerbs.h"

namespace {

struct Verb {
    const char* name;
    int (*run)(const QStringList& arguments);
};

constexpr Verb kVerbs[] = {
    {"login", RunLogin},
    {"logout", RunLogout},
    {"connect", RunConnect},
};

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: quillnet-cli VERB [OPTIONS]\n\n"
                 "  login --customer-id ID --user NAME --password-stdin [--accept-privacy-policy]\n"
                 "        signs in as the Login button does (the password is the first line of\n"
                 "        standard input; an SMS code is asked for when the account needs one)\n"
                 "        and stores the account\n"
                 "  connect [--customer-id ID --user NAME] [--password-stdin]\n"
                 "          [--accept-privacy-policy]\n"
                 "        signs in (with the given account, else the stored one) and connects;\n"
                 "        prints each state change, notice and rate reading, reconnects when\n"
                 "        the tunnel is lost, disconnects on SIGINT or SIGTERM\n"
                 "  logout\n"
                 "        empties the stored password\n\n"
                 "Nothing is sent before the privacy policy is accepted: on a terminal the\n"
                 "question is asked; a script passes --accept-privacy-policy.\n");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty()) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    const QString verb = arguments.takeFirst();
    if (verb == QStringLiteral("--help") || verb == QStringLiteral("help")) {
        PrintUsage(stdout);
        return kExitSuccess;
    }
    for (const Verb& known : kVerbs) {
        if (verb == QLatin1String(known.name)) {
            return known.run(arguments);
        }
    }
    PrintError(QStringLiteral("unknown verb: %1 (see quillnet-cli --help)").arg(verb));
    return kExitUsage;
}
