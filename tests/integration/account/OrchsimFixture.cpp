/*
 * Starts orchsim from a scenario file written into the test folder, on port 0, then takes its
 * address from the first line it prints. Requests later reads back the JSON-lines record the
 * simulator keeps. Any failed step leaves m_url empty, so Running reports false. The destructor
 * terminates the process and kills it if it is still alive after 5 s.
 */
#include "OrchsimFixture.h"

#include <QFile>
#include <QTextStream>

COrchsim::COrchsim(const QTemporaryDir& dir, const QString& name, const Json& scenario) {
    const QString scenarioPath = dir.filePath(name + ".json");
    m_record = dir.filePath(name + ".jsonl");
    QFile file(scenarioPath);
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    file.write(QByteArray::fromStdString(scenario.dump()));
    file.close();
    m_process.setProgram(QStringLiteral(ORCHSIM_PATH));
    m_process.setArguments({"--scenario", scenarioPath, "--port", "0", "--record", m_record});
    m_process.start();
    if (!m_process.waitForStarted(10000)) {
        return;
    }
    // The first line names the address once the port is bound.
    while (!m_output.contains('\n') && m_process.waitForReadyRead(10000)) {
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
    }
    const QString first = m_output.section('\n', 0, 0);
    if (first.startsWith(QStringLiteral("listening on "))) {
        // 13 is the length of "listening on ".
        m_url = first.mid(13).trimmed();
    }
}

COrchsim::~COrchsim() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

std::vector<Json> COrchsim::Requests() const {
    std::vector<Json> requests;
    QFile file(m_record);
    if (!file.open(QIODevice::ReadOnly)) {
        return requests;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (!line.isEmpty()) {
            // Each non-blank line is one request in JSON; Json::parse throws on a malformed line.
            requests.push_back(Json::parse(line.toStdString()));
        }
    }
    return requests;
}

QByteArray RecordedBody(const Json& request) {
    // A request without bodyBase64 gives empty bytes.
    return QByteArray::fromBase64(
        QByteArray::fromStdString(request.value("bodyBase64", std::string())));
}
