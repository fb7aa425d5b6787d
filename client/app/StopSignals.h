#pragma once
// SIGTERM, SIGINT and SIGHUP as an event of the Qt event loop, for a clean stop: a handler
// writes the signal's number into a pipe that a QSocketNotifier watches. Nothing is blocked, so
// programs the client starts get the usual signal dispositions.

#include <QObject>

#include <memory>

class QSocketNotifier;

// A stop always ends the process, whatever the helpers do: `ms` after this call the process ends
// with `status` (_exit, from a thread of its own, so a blocked event loop cannot hold it), however
// far the clean stop got by then. For the moment a clean stop starts; a normal end of the
// process before then ends this too.
void EndProcessWithin(int ms, int status);

class StopSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; they stay until the object is destroyed. Valid() is false (and
    // nothing was changed) when the pipe or a handler could not be set up.
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    bool Valid() const { return m_notifier != nullptr; }

signals:
    // On the event loop's thread, once for each signal received.
    void StopRequested(int signalNumber);

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_readFd = -1;
};
