// A small program around the client core, so tests can run its operations in fresh processes
// (a restart, several processes at once, a session bus with or without a keyring).

#include "core/Deployment.h"
#include "core/Log.h"
#include "core/SecretMask.h"
#include "core/SecretStore.h"
#include "core/Settings.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Writes the text as UTF-8 with a trailing newline, so a test reads each printed value as one line
// of stdout.
void Print(const QString& text) {
    std::printf("%s\n", text.toUtf8().constData());
}

// Yields an empty string for an index at or past argc, so optional arguments such as get-string's
// DEFAULT fall back to empty.
QString Arg(int argc, char** argv, int index) {
    return index < argc ? QString::fromUtf8(argv[index]) : QString();
}

// Exit code 2 marks a bad command line, apart from the 1 that canary returns when its round trip
// fails.
int Usage() {
    std::fprintf(stderr,
                 "usage: qn_core_probe serial | get-string KEY [DEFAULT] | set-string KEY TEXT |\n"
                 "       get-int KEY DEFAULT | set-int KEY N | write-many PREFIX COUNT |\n"
                 "       log TEXT | log-before-init TEXT | paths | canary PASSWORD TOKEN |\n"
                 "       deployment\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    // Every profile read and write below uses this one settings section.
    const QString section = QLatin1String(kSettingsSection);
    if (command == "serial") {
        Print(GetDeviceSerial());
    } else if (command == "get-string" && argc >= 3) {
        // Needs only KEY: with no DEFAULT given, Arg returns an empty string as the default.
        Print(GetProfileString(section, Arg(argc, argv, 2), Arg(argc, argv, 3)));
    } else if (command == "set-string" && argc >= 4) {
        InitLog();
        WriteProfileString(section, Arg(argc, argv, 2), Arg(argc, argv, 3));
        // Flushes the process secret vault after the write and before the process exits.
        FlushProcessSecretVault();
    } else if (command == "get-int" && argc >= 4) {
        // std::atoi turns a non-numeric DEFAULT into 0.
        std::printf("%d\n", GetProfileInt(section, Arg(argc, argv, 2), std::atoi(argv[3])));
    } else if (command == "set-int" && argc >= 4) {
        WriteProfileInt(section, Arg(argc, argv, 2), std::atoi(argv[3]));
    } else if (command == "write-many" && argc >= 4) {
        // A COUNT of 0, a negative COUNT or a non-number writes nothing; PREFIX k with COUNT 3
        // writes k0=0, k1=1 and k2=2.
        const int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            WriteProfileInt(section, Arg(argc, argv, 2) + QString::number(i), i);
        }
    } else if (command == "log" && argc >= 3) {
        InitLog();
        WriteLog(Arg(argc, argv, 2));
    } else if (command == "log-before-init" && argc >= 3) {
        // Logs twice before InitLog and once after it, so a test can check what becomes of lines
        // written before the log is initialised.
        WriteLog(Arg(argc, argv, 2));
        WriteLogAndNotify(Arg(argc, argv, 2));
        InitLog();
        WriteLog(QStringLiteral("after init"));
    } else if (command == "deployment") {
        DeploymentConfig config;
        QString error;
        // Prints "loaded" on success, otherwise the error text LoadDeployment filled in.
        Print(LoadDeployment(&config, &error) ? QStringLiteral("loaded") : error);
    } else if (command == "paths") {
        // InitLog runs first so that LogFilePath reports the path the log uses.
        InitLog();
        Print(DataFolder());
        Print(LogFilePath());
    } else if (command == "canary" && argc >= 4) {
        // Stores the secrets and logs every shape in which the client's flows log them.
        const QString password = Arg(argc, argv, 2);
        const QString token = Arg(argc, argv, 3);
        InitLog();
        WriteProfileString(section, QStringLiteral("CustomerId"), QStringLiteral("1234"));
        WriteProfileString(section, QStringLiteral("Password"), password);
        WriteProfileString(section, QStringLiteral("AuthToken"), token);
        WriteProfileString(section, QStringLiteral("Username"), QStringLiteral("alice"));
        const QString body = QStringLiteral(
                                 "{\"password\":\"%1\",\"customerId\":1234,\"accountName\":"
                                 "\"alice\", \"support2FA\":true}")
                                 .arg(password);
        WriteLog(QStringLiteral("Verifying username and password"));
        WriteLog(body);
        WriteLog(QStringLiteral("{\"X-LW-AUTH-HEADER\":\"%1\",\"phoneNumber\":\"\"}").arg(token));
        WriteLog(QStringLiteral("customerId=1234&userName=alice&oldPassword=%1&newPassword=%1x")
                     .arg(password));
        WriteLog(QStringLiteral("X-LW-AUTH-HEADER:%1\r\n").arg(token));
        WriteLog(QStringLiteral("Username alice Password %1 PSK %1").arg(password));
        // Unlike the lines above, only this notification passes through MaskSecrets first.
        WriteLogAndNotify(MaskSecrets(body));
        // Reads both secrets back through the profile and compares them with the arguments.
        const bool same = GetProfileString(section, QStringLiteral("Password")) == password &&
                          GetProfileString(section, QStringLiteral("AuthToken")) == token;
        Print(same ? QStringLiteral("roundtrip ok") : QStringLiteral("roundtrip FAILED"));
        // Where the values ended up, once the keyring has answered the stores.
        ProcessSecretVault().Flush(SecretVault::kCloseWaitMs);
        Print(ProcessSecretVault().UsingMemory() ? QStringLiteral("store memory")
                                                 : QStringLiteral("store keyring"));
        return same ? 0 : 1;
    } else {
        // An unknown command, or a known one with too few arguments, prints the usage.
        return Usage();
    }
    return 0;
}
