#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <vector>

#include "OrchsimFixture.h"
#include "account/AccountMessages.h"

// Per-test settings, data folder and deployment values: nothing of the machine's is touched, and
// with no session bus the secrets stay in memory.
class AccountTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Deployment values with these discovery URLs (and `updateKey`) for this process.
    void UseDeployment(const QString& primary, const QString& backup,
                       const QString& updateKey = QString());

    // Runs a worker body on this thread and returns what it reported.
    static std::vector<WorkerMessage> Collect(const std::function<void(const MessageSink&)>& body);

    // quillnet-cli with `arguments`, `input` on stdin, this test's environment and a deployment
    // file with these discovery URLs; without a controlling terminal, or `onTerminal` on a
    // terminal of its own that `input` is typed on (then `out` holds what the terminal showed).
    CliRun RunCli(const QStringList& arguments, const QByteArray& input, const QString& primary,
                  const QString& backup, bool onTerminal = false);

    QString SettingsText() const;
    QString LogText() const;

    QTemporaryDir m_dir;
};
