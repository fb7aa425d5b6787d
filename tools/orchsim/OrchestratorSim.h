#pragma once

#include "Recorder.h"
#include "Scenario.h"

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// Serves the orchestrator endpoints of one scenario on one server. Thread-safe: the server
// calls Handle from its worker threads.
class OrchestratorSim {
public:
    // recorder may be null. selfBase is the simulator's own base URL ("http://127.0.0.1:PORT"),
    // substituted for "{self}" in answers.
    OrchestratorSim(Scenario scenario, Recorder* recorder);

    void SetSelfBase(const std::string& selfBase) { m_self = selfBase; }

    // Base64 of the raw Ed25519 public key that signs the installer; empty without an installer.
    const std::string& UpdatePublicKey() const { return m_publicKey; }

    // Prepares the installer signature. Throws std::runtime_error on a bad signing key.
    void PrepareUpgrade();

    // Routes every request of server to this simulator.
    void Attach(httplib::Server& server);

    // Releases requests that were told to hang, so the server can stop.
    void Shutdown();

private:
    void Handle(const httplib::Request& req, httplib::Response& res);
    bool TryScripted(const httplib::Request& req, httplib::Response& res);
    void Discovery(const httplib::Request& req, httplib::Response& res);
    void Auth(const httplib::Request& req, httplib::Response& res);
    void SendSms(const httplib::Request& req, httplib::Response& res);
    void SetPassword(const httplib::Request& req, httplib::Response& res);
    void Upgrade(const httplib::Request& req, httplib::Response& res);
    void Download(const std::string& name, httplib::Response& res);
    void Connect(const httplib::Request& req, httplib::Response& res);
    void RouteInfo(httplib::Response& res);
    void GatewayStatus(const std::string& session, httplib::Response& res);

    std::string Substitute(const std::string& text, long session = 0) const;
    Json SubstituteAll(const Json& value, long session = 0) const;
    Account* FindAccount(const std::string& customerId, const std::string& accountName);

    Scenario m_scenario;
    Recorder* m_recorder;
    std::string m_self;
    std::string m_publicKey;
    std::string m_signature;

    std::mutex m_mutex;  // guards everything below and the accounts of m_scenario
    std::condition_variable m_stopped;
    bool m_stopping = false;
    std::set<std::string> m_tokens;
    std::map<long, int> m_polls;  // session -> polls so far
    long m_nextSession = 1;
};

// Percent-decodes %XX escapes; everything else, "+" included, is kept.
std::string PercentDecode(const std::string& text);
