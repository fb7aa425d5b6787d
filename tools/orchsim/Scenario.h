#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// The scripted world of the simulator: accounts, the answers of each endpoint and scripted
// overrides. Members of answer objects keep the order of the scenario file, because the client
// reads answers by substring search and member order changes what it reads.
using Json = nlohmann::ordered_json;

struct Account {
    std::string customerId;
    std::string accountName;
    std::string password;
    std::string phoneNumber;       // empty: no second factor
    std::string verificationCode;  // the code the SMS "sends"
    std::string token;             // empty: a fresh random token per sign-in
};

// An answer that takes precedence over the simulated endpoint for matching requests.
struct ScriptedAnswer {
    std::string method;  // empty: any method
    std::string path;    // exact path, or a prefix when it ends in "*"
    int times = -1;      // how many requests it answers; -1 for all
    int status = 200;
    std::string body;  // raw bytes of the body
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    long long bodySize = -1;       // >= 0: a body of this many bytes (the body text repeated)
    long long cutAfterBytes = -1;  // >= 0: announce the full length, close after this many bytes
    int delayMs = 0;
    bool hang = false;  // accept the request and never answer
};

struct UpgradeOffer {
    bool present = false;
    Json answer;                // answer members as given ("version", "minVersion", ...)
    std::string installerName;  // served under /downloads/<name>; empty: no installer
    std::string installerBytes;
    std::string signingKeyPem;  // empty: an ephemeral key is generated
    bool badSignature = false;
};

struct Scenario {
    std::string orchDomain = "{self}";
    std::vector<Account> accounts;
    Json connect;             // connect answer members
    int readyAfterPolls = 1;  // the check-status URL says ready from this poll on
    Json routeInfo;           // route-information answer
    UpgradeOffer upgrade;
    std::vector<ScriptedAnswer> answers;
};

// Reads a scenario file. Throws std::runtime_error naming the file and the offending member.
Scenario LoadScenario(const std::string& path);

// Builds a scenario from parsed JSON; baseDir resolves relative file names. Throws
// std::runtime_error on a malformed member.
Scenario ParseScenario(const Json& doc, const std::string& baseDir);

// The built-in demo world (two accounts, one of them with an SMS second factor).
Scenario DemoScenario();

// The scenario format, as printed by --help.
const char* ScenarioHelp();
