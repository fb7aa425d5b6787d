#pragma once
// Runs the real orchestrator simulator and the real command-line client for the account tests.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

using Json = nlohmann::ordered_json;

// One orchsim process with its own scenario and request record.
class COrchsim {
public:
    // Starts orchsim on a free loopback port. `scenario` may name "{dir}" for the test's folder.
    COrchsim(const QTemporaryDir& dir, const QString& name, const Json& scenario);
    ~COrchsim();

    bool Running() const { return !m_url.isEmpty(); }
    QString Url() const { return m_url; }  // scheme://host:port
    QString Output() const { return m_output; }

    // Every request received so far, in order.
    std::vector<Json> Requests() const;

private:
    QProcess m_process;
    QString m_record;
    QString m_url;
    QString m_output;
};

// The body of a recorded request as bytes.
QByteArray RecordedBody(const Json& request);

struct CliRun {
    int exitCode = -1;
    QString out, err;
};
