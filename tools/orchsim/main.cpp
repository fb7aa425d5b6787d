// orchsim: an orchestrator simulator for tests and the demo.
#include "OrchestratorSim.h"
#include "Recorder.h"
#include "Scenario.h"

#include <httplib.h>

#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Prints the option summary and then appends the scenario format text from ScenarioHelp through
// the trailing %s.
void PrintUsage(std::FILE* out) {
    std::fprintf(
        out,
        "Usage: orchsim (--scenario FILE | --demo) [--port N] [--host ADDR]\n"
        "               [--public-host NAME] [--record FILE.jsonl]\n"
        "               [--tls-cert CERT.pem --tls-key KEY.pem]\n\n"
        "Serves the orchestrator endpoints of the Quillnet client on a loopback port.\n"
        "The first line on standard output is \"listening on <scheme>://<host>:<port>\".\n\n"
        "  --scenario FILE     the scripted world (format below)\n"
        "  --demo              the built-in demo world (accounts printed at start)\n"
        "  --port N            port to listen on; 0 (default) picks a free one\n"
        "  --host ADDR         address to listen on (default 127.0.0.1)\n"
        "  --public-host NAME  host name used in URLs the simulator hands out\n"
        "                      (default: the listening address)\n"
        "  --record FILE       append every request received as one JSON line\n"
        "  --tls-cert, --tls-key  serve HTTPS with this certificate and key (PEM)\n"
        "  --help              this text\n\n%s",
        ScenarioHelp());
}

// Command-line settings. A port of 0 binds any free port, an empty publicHost falls back to host,
// an empty record turns recording off, and empty tlsCert and tlsKey mean plain HTTP.
struct Options {
    std::string scenario;
    bool demo = false;
    int port = 0;
    std::string host = "127.0.0.1";
    std::string publicHost;
    std::string record;
    std::string tlsCert;
    std::string tlsKey;
};

// Returns 0 to go on, or the exit status.
int ParseArgs(int argc, char** argv, Options& o) {
    // Returns -1 after --help, which main turns into exit status 0. Every bad argument is thrown
    // as std::runtime_error, which main reports with exit status 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argv entry as the value and advances i past it, so the loop does not read
        // the value again as a flag. It throws when the flag is the last argument.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                throw std::runtime_error(a + " needs a value");
            }
            into = argv[++i];
        };
        if (a == "--help" || a == "-h") {
            PrintUsage(stdout);
            return -1;
        } else if (a == "--scenario") {
            value(o.scenario);
        } else if (a == "--demo") {
            o.demo = true;
        } else if (a == "--port") {
            std::string p;
            value(p);
            char* end = nullptr;
            long n = std::strtol(p.c_str(), &end, 10);
            // Rejects an empty value, trailing characters such as "80x", negatives and values
            // above 65535. "0" passes and means any free port.
            if (p.empty() || *end != '\0' || n < 0 || n > 65535) {
                throw std::runtime_error("--port: not a port number: " + p);
            }
            o.port = static_cast<int>(n);
        } else if (a == "--host") {
            value(o.host);
        } else if (a == "--public-host") {
            value(o.publicHost);
        } else if (a == "--record") {
            value(o.record);
        } else if (a == "--tls-cert") {
            value(o.tlsCert);
        } else if (a == "--tls-key") {
            value(o.tlsKey);
        } else {
            throw std::runtime_error("unknown argument: " + a);
        }
    }
    // Both given (true == true) and neither given (false == false) make the two sides equal, so
    // only one of the two passes.
    if (o.demo == !o.scenario.empty()) {
        throw std::runtime_error("give exactly one of --scenario FILE and --demo");
    }
    // One of the pair without the other is an error; both or neither are accepted.
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        throw std::runtime_error("--tls-cert and --tls-key go together");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    Scenario scenario;
    try {
        if (int rc = ParseArgs(argc, argv, opt)) {
            return rc < 0 ? 0 : rc;
        }
        // Loaded inside the try, so a bad scenario file gets the same message and exit status 2 as
        // a bad argument.
        scenario = opt.demo ? DemoScenario() : LoadScenario(opt.scenario);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orchsim: %s\n(see orchsim --help)\n", e.what());
        return 2;
    }

    Recorder recorder;
    if (!opt.record.empty()) {
        std::string error;
        // Opened only when --record is given; otherwise the simulator gets nullptr instead of the
        // recorder.
        if (!recorder.Open(opt.record, error)) {
            std::fprintf(stderr, "orchsim: --record: %s\n", error.c_str());
            return 2;
        }
    }

    // SIGINT and SIGTERM are taken by one thread that stops the server cleanly; block them
    // before the server's threads exist so they inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a client that has already closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> server;
    const bool tls = !opt.tlsCert.empty();
    if (tls) {
        // is_valid is false when the certificate or key cannot be loaded, and startup stops before
        // anything binds.
        auto ssl = std::make_unique<httplib::SSLServer>(opt.tlsCert.c_str(), opt.tlsKey.c_str());
        if (!ssl->is_valid()) {
            std::fprintf(stderr, "orchsim: cannot use certificate %s with key %s\n",
                         opt.tlsCert.c_str(), opt.tlsKey.c_str());
            return 2;
        }
        server = std::move(ssl);
    } else {
        server = std::make_unique<httplib::Server>();
    }

    OrchestratorSim sim(std::move(scenario), opt.record.empty() ? nullptr : &recorder);
    try {
        // Runs before Attach and before binding, so an upgrade setup that throws exits with status
        // 2 without listening.
        sim.PrepareUpgrade();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orchsim: %s\n", e.what());
        return 2;
    }
    sim.Attach(*server);

    int port = opt.port;
    // bind_to_any_port returns the chosen port or a negative value, and bind_to_port returns a
    // bool. Both results end up in port, so port <= 0 always means failure.
    if (port == 0) {
        port = server->bind_to_any_port(opt.host);
    } else if (!server->bind_to_port(opt.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "orchsim: cannot listen on %s:%d\n", opt.host.c_str(), opt.port);
        return 1;
    }
    std::string hostInUrl = opt.publicHost.empty() ? opt.host : opt.publicHost;
    std::string self =
        std::string(tls ? "https" : "http") + "://" + hostInUrl + ":" + std::to_string(port);
    sim.SetSelfBase(self);

    std::printf("listening on %s\n", self.c_str());
    if (opt.demo) {
        std::printf("demo discovery URL: %s/api/mobile/v1/orchinfo\n", self.c_str());
        std::printf("demo account: customer ID 1001, user name demo, password demo1234\n");
        std::printf(
            "demo account with SMS: customer ID 1001, user name sms, password sms12345,"
            " verification code 246810\n");
    }
    if (!sim.UpdatePublicKey().empty()) {
        std::printf("update public key: %s\n", sim.UpdatePublicKey().c_str());
    }
    // When stdout is a pipe it is fully buffered; without this flush a test waiting for the
    // "listening on" line would never see it.
    std::fflush(stdout);

    // Because both signals are blocked in every thread, sigwait is the only place they arrive.
    // sim.Shutdown runs first, then server->stop makes listen_after_bind return.
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        sim.Shutdown();
        server->stop();
    });
    bool ok = server->listen_after_bind();
    if (!ok) {
        // listen ended without a signal (a socket failure); wake the stopper so it can end.
        pthread_kill(stopper.native_handle(), SIGTERM);
    }
    stopper.join();
    // Status 0 after a signal-driven stop, 1 when listening failed.
    return ok ? 0 : 1;
}
