#pragma once
// The verbs of quillnet-cli. Each gets the arguments after its name and returns the exit status:
// 0 on success, kExitFailure with the notice text on stderr for a failure, kExitUsage for
// arguments it cannot use.

#include <QStringList>

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

int RunLogin(const QStringList& arguments);
int RunLogout(const QStringList& arguments);
int RunConnect(const QStringList& arguments);
