#pragma once
// The per-user endpoint of the running client. The window and `quillnet-cli connect` each hold
// it while they run: a second start of the window asks the holder to come forward through it,
// and `quillnet-cli status` and `disconnect` reach the holder through it.
//
// It is a local socket in a directory only the user can enter ($XDG_RUNTIME_DIR when it is
// private, else a 0700 folder of our own in the temporary directory); every accepted
// connection whose peer has another uid is closed unanswered. A peer sends one request line and
// gets one answer line:
//   "activate"    "ok" once the window was asked to come forward; a holder without a window
//                 answers "busy <what runs>"; "activate TOKEN" hands over the window system's
//                 activation token of the second start (Wayland's xdg-activation)
//   "status"      one JSON object (ConnectionStatusJson.h)
//   "disconnect"  "ok" once the connection is down and its routes are removed, else
//                 "error <text>"; the tunnel's link may still be going away (quillnet-cli
//                 disconnect waits for that)
//   "watch"       a status line at once and one after each change, on the same connection,
//                 until either side closes it; "error not supported" from a holder without it

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <vector>

class QSocketNotifier;

// Name of the per-user endpoint.
inline constexpr const char* kInstanceName = "Tavix_Quillnet";

class CSingleInstance {
public:
    // What the holder answers. An unset handler answers "error not supported".
    struct Handlers {
        std::function<QByteArray()> activate;
        // Takes the place of `activate` when set; gets the activation token (may be empty).
        std::function<QByteArray(const QByteArray& token)> activateWithToken;
        std::function<QByteArray()> status;
        // Gets the function that sends the answer; it may be called later, once.
        std::function<void(std::function<void(const QByteArray&)> answer)> disconnect;
        // Gets the function that sends one line to the watcher, as often as needed; it answers
        // false once the watcher is gone (or could not take the line), and is not to be called
        // again then.
        std::function<void(std::function<bool(const QByteArray&)> send)> watch;
    };

    enum class Acquired {
        Yes,           // this process now holds the endpoint
        Running,       // another instance answered the probe (and, for "activate", came forward)
        Unresponsive,  // another instance holds the endpoint but does not answer (it hangs or
                       // is stopped): this process must not start a second one
    };

    // Why a request got no answer.
    enum class NoAnswer {
        NoInstance,  // nothing listens at the endpoint: no instance runs (or one crashed)
        Silent,      // an instance holds the endpoint (it took the connection) but did not
                     // answer in time
    };

    CSingleInstance();
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // Full path of the endpoint socket for this user; empty when no private folder can be had.
    static QString SocketPath();

    // Tries to become the session's one instance: sends `probe` ("activate" or "status") to a
    // running instance and, when nothing listens at the endpoint, takes it (one left behind by
    // a crashed instance is removed and taken over). An instance that holds the endpoint but
    // does not answer (stopped or hung) is never taken over: Unresponsive.
    // With `force` (a logout start) "status" is asked instead of `probe`, and the endpoint is
    // taken over from a running instance that answers (it keeps running until it ends by
    // itself) or once the silent one has let go of it (an instance that is ending, as after a
    // sign-out); one that stays silent for kHandOverWaitMs is Unresponsive.
    // On Running, `answer` (when given) receives the running one's answer.
    Acquired AcquireEndpoint(bool force, const QByteArray& probe, QByteArray* answer = nullptr);

    // After Unresponsive: the process id of the silent instance, 0 when unknown.
    qint64 SilentPid() const { return m_silentPid; }

    // AcquireEndpoint(force, "activate") for the window: true when this process holds the
    // endpoint now, false when a running window acknowledged the request to come forward.
    bool Acquire(bool force);

    // The answers of this holder; may be set, each on its own, before or after acquiring.
    void SetActivateHandler(std::function<QByteArray()> handler);
    void SetActivationHandler(std::function<QByteArray(const QByteArray& token)> handler);
    // The request line that asks a running window to come forward: "activate", with the
    // activation token this start was given (XDG_ACTIVATION_TOKEN) when it is a sound one.
    static QByteArray ActivateRequest();
    void SetStatusHandler(std::function<QByteArray()> handler);
    void SetDisconnectHandler(
        std::function<void(std::function<void(const QByteArray&)> answer)> handler);
    void SetWatchHandler(std::function<void(std::function<bool(const QByteArray&)> send)> handler);

    // Sends one request line to the running instance and returns its answer line without the
    // line end. No value, with `error` set, when none runs or none answered within `waitMs`.
    // The answer is read up to `maxBytes`.
    // `why` (when given) tells an instance that does not answer from none at all.
    static std::optional<QByteArray> Request(const QByteArray& line, int waitMs, QString* error,
                                             qint64 maxBytes = 64 << 20, NoAnswer* why = nullptr);

    // Sends "watch" and hands each line to `onLine` as it comes, without a time limit, until the
    // running instance closes the connection or `onLine` answers false (true), or none runs, it
    // answers "error <text>" or the connection fails (false, `error` set; `why` as for
    // request). A line longer than kMaxWatchLine fails.
    static bool Watch(const std::function<bool(const QByteArray& line)>& onLine, QString* error,
                      NoAnswer* why = nullptr);
    static constexpr qsizetype kMaxWatchLine = 64 << 20;

    // How long a logout start waits for a silent instance to let go of the endpoint.
    static constexpr int kHandOverWaitMs = 10000;

    // Asks a running instance to come forward. Returns true when one acknowledged the request.
    static bool NotifyRunning();

    struct Peer;

private:
    // A connected socket to the endpoint, or -1 with `error` and `why` set.
    static int ConnectEndpoint(QString* error, NoAnswer* why);
    void AcceptPeers();
    void ReadRequest(const std::weak_ptr<Peer>& peer);
    void Serve(const std::shared_ptr<Peer>& peer, const QByteArray& line);
    void DropPeer(const Peer* peer);
    void DropOldestSilentPeer();

    int m_listenFd = -1;  // the listening socket while this instance holds the endpoint
    std::unique_ptr<QSocketNotifier> m_listener;
    std::vector<std::shared_ptr<Peer>> m_peers;  // accepted, not yet answered
    std::shared_ptr<Handlers> m_handlers;
    quint64 m_inode = 0;  // of the well-known name while this instance holds it
    qint64 m_silentPid = 0;
};
