#pragma once
// The verbs of quillnet-cli. Each gets the arguments after its name and returns the exit status:
// 0 on success, kExitFailure with the notice text on stderr for a failure, kExitUsage for
// arguments it cannot use, kExitRoutes when connect ends because the split-tunnel routes could
// not be installed.

#include <QStringList>

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRoutes = 3;

int RunLogin(const QStringList& arguments);
int RunLogout(const QStringList& arguments);
int RunConnect(const QStringList& arguments);
int RunStatus(const QStringList& arguments);
int RunDisconnect(const QStringList& arguments);

// The help texts, also what `quillnet-cli --help` lists.
extern const char* const kLoginHelp;
extern const char* const kLogoutHelp;
extern const char* const kConnectHelp;
extern const char* const kStatusHelp;
extern const char* const kDisconnectHelp;

// Whether a Secret Service warning goes to the terminal in this run: set by the verbs that
// store or read the account (login, connect) before the first settings call. Otherwise the
// warning only reaches the log.
void UseSecretStore(bool warnOnTerminal);
