#pragma once

// Runs orchsim as a child process for a test: waits for its "listening on" line, hands out the
// base URL, reads the JSONL record, and stops it on destruction.

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <stdexcept>

class OrchSimProcess {
public:
    // Starts orchsim with args (plus --port 0 and --record). Throws std::runtime_error when it
    // does not come up.
    explicit OrchSimProcess(QStringList args) {
        if (!m_dir.isValid()) {
            throw std::runtime_error("no temporary folder");
        }
        m_record = m_dir.filePath("record.jsonl");
        args << "--port"
             << "0"
             << "--record" << m_record;
        m_process.setProgram(ORCHSIM_PATH);
        m_process.setArguments(args);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start();
        if (!m_process.waitForStarted(10000)) {
            throw std::runtime_error("orchsim did not start");
        }
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000)) {
                throw std::runtime_error("orchsim printed nothing: " +
                                         m_process.readAllStandardError().toStdString());
            }
        }
        const QByteArray first = m_process.readLine().trimmed();
        if (!first.startsWith("listening on ")) {
            throw std::runtime_error("unexpected first line: " + first.toStdString());
        }
        m_base = QString::fromUtf8(first.mid(13));
    }

    ~OrchSimProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    // "http://127.0.0.1:PORT" (or https).
    QString Base() const { return m_base; }
    int Port() const { return m_base.section(':', -1).toInt(); }

    // Standard output after the first line that has arrived so far.
    QByteArray MoreOutput() {
        m_process.waitForReadyRead(200);
        return m_process.readAllStandardOutput();
    }

    // Every request recorded so far.
    QList<QJsonObject> Requests() const {
        QFile f(m_record);
        QList<QJsonObject> out;
        if (!f.open(QIODevice::ReadOnly)) {
            return out;
        }
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.trimmed().isEmpty()) {
                out.append(QJsonDocument::fromJson(line).object());
            }
        }
        return out;
    }

    // The raw bytes of a recorded request's body.
    static QByteArray Body(const QJsonObject& request) {
        return QByteArray::fromBase64(request.value("bodyBase64").toString().toLatin1());
    }

    // The value of a recorded header (case-insensitive name); empty when absent.
    static QString Header(const QJsonObject& request, const QString& name) {
        for (const QJsonValue& h : request.value("headers").toArray()) {
            if (h.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0) {
                return h.toArray().at(1).toString();
            }
        }
        return QString();
    }

    QString TempPath(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    QString m_record;
    QProcess m_process;
    QString m_base;
};
