/*
 * Turns a JSON scenario document into a Scenario value. LoadScenario reads and parses the file,
 * derives a directory for resolving relative paths, and passes the document to ParseScenario,
 * which reads each top-level member through small typed readers. These readers treat a missing or
 * null member as absent and return a default. A value of the wrong type throws runtime_error with
 * a dotted location prefixed by "scenario:". DemoScenario builds a built-in scenario through the
 * same parser, and ScenarioHelp returns the description of the format shown to users.
 */
#include "Scenario.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Returns the exception instead of throwing it, so call sites read "throw Bad(...)" and the
// compiler sees that control ends there.
std::runtime_error Bad(const std::string& where, const std::string& what) {
    return std::runtime_error("scenario: " + where + ": " + what);
}

// Binary mode keeps installer and key bytes unchanged on every platform.
std::string ReadFile(const std::string& path, const std::string& where) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Bad(where, "cannot read file " + path);
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Absolute names, empty names and an empty base directory (as DemoScenario passes) come back
// unchanged. Otherwise base "scen" and name "key.pem" give "scen/key.pem".
std::string Resolve(const std::string& baseDir, const std::string& name) {
    if (name.empty() || name[0] == '/' || baseDir.empty()) {
        return name;
    }
    return baseDir + "/" + name;
}

// A member that is explicitly null counts as missing, so "x": null behaves exactly like leaving x
// out.
const Json* Member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Integers are accepted and turned into text, so "customerId": 1001 becomes "1001". Floats,
// booleans, arrays and objects throw.
std::string Text(const Json& obj, const char* key, const std::string& where,
                 const std::string& def = {}) {
    const Json* v = Member(obj, key);
    if (!v) {
        return def;
    }
    if (v->is_string()) {
        return v->get<std::string>();
    }
    if (v->is_number_integer()) {
        return std::to_string(v->get<long long>());
    }
    throw Bad(where + "." + key, "must be a string");
}

// Only integer JSON numbers pass; 1.5 or "3" throws with the dotted location.
long long Number(const Json& obj, const char* key, const std::string& where, long long def) {
    const Json* v = Member(obj, key);
    if (!v) {
        return def;
    }
    if (!v->is_number_integer()) {
        throw Bad(where + "." + key, "must be an integer");
    }
    return v->get<long long>();
}

bool Flag(const Json& obj, const char* key, const std::string& where) {
    const Json* v = Member(obj, key);
    if (!v) {
        return false;
    }
    if (!v->is_boolean()) {
        throw Bad(where + "." + key, "must be true or false");
    }
    return v->get<bool>();
}

// Returns its argument so a check can be chained into a loop, as the headers loop in ParseAnswer
// does.
const Json& Object(const Json& v, const std::string& where) {
    if (!v.is_object()) {
        throw Bad(where, "must be an object");
    }
    return v;
}

Account ParseAccount(const Json& v, const std::string& where) {
    Object(v, where);
    Account a;
    a.customerId = Text(v, "customerId", where);
    a.accountName = Text(v, "accountName", where);
    a.password = Text(v, "password", where);
    a.phoneNumber = Text(v, "phoneNumber", where);
    a.verificationCode = Text(v, "verificationCode", where, "123456");
    a.token = Text(v, "token", where);
    // Checked after all fields are read, so an account without either identifier is rejected even
    // when other fields are valid.
    if (a.customerId.empty() || a.accountName.empty()) {
        throw Bad(where, "customerId and accountName are required");
    }
    return a;
}

ScriptedAnswer ParseAnswer(const Json& v, const std::string& where) {
    Object(v, where);
    ScriptedAnswer s;
    s.method = Text(v, "method", where);
    s.path = Text(v, "path", where);
    if (s.path.empty()) {
        throw Bad(where + ".path", "is required");
    }
    // When absent, times is -1, which the help text describes as answering every matching request.
    s.times = static_cast<int>(Number(v, "times", where, -1));
    s.status = static_cast<int>(Number(v, "status", where, 200));
    if (s.status < 100 || s.status > 599) {
        throw Bad(where + ".status", "must be between 100 and 599");
    }
    if (const Json* body = Member(v, "body")) {
        // A string body is used verbatim. Any other JSON is serialized compactly, so {"code":2001}
        // becomes the text {"code":2001}.
        s.body = body->is_string() ? body->get<std::string>() : body->dump();
    }
    // Passing the current value as the default keeps the type's own content type when the member
    // is absent.
    s.contentType = Text(v, "contentType", where, s.contentType);
    if (const Json* headers = Member(v, "headers")) {
        for (auto& [name, value] : Object(*headers, where + ".headers").items()) {
            if (!value.is_string()) {
                throw Bad(where + ".headers." + name, "must be a string");
            }
            s.headers.emplace_back(name, value.get<std::string>());
        }
    }
    s.bodySize = Number(v, "bodySize", where, -1);
    s.cutAfterBytes = Number(v, "cutAfterBytes", where, -1);
    s.delayMs = static_cast<int>(Number(v, "delayMs", where, 0));
    s.hang = Flag(v, "hang", where);
    // A body is given one byte when bodySize is set without a body. The help text describes
    // bodySize as the body repeated, which needs at least one byte to repeat.
    if (s.bodySize >= 0 && s.body.empty()) {
        s.body = "x";
    }
    return s;
}

UpgradeOffer ParseUpgrade(const Json& v, const std::string& baseDir) {
    const std::string where = "upgrade";
    Object(v, where);
    UpgradeOffer u;
    // Set whenever an "upgrade" member exists, even if it names no installer.
    u.present = true;
    // Every member except the five installer and signing keys is copied verbatim into the
    // update-check answer.
    for (auto& [key, value] : v.items()) {
        if (key == "installerFile" || key == "installerText" || key == "installerName" ||
            key == "signingKey" || key == "badSignature") {
            continue;
        }
        u.answer[key] = value;
    }
    // installerFile takes precedence over installerText. The name is the last path component, so
    // "bin/setup.run" gives "setup.run". A name without a slash gives npos+1 = 0 and is kept
    // whole.
    std::string file = Text(v, "installerFile", where);
    if (!file.empty()) {
        u.installerBytes = ReadFile(Resolve(baseDir, file), where + ".installerFile");
        u.installerName = file.substr(file.find_last_of('/') + 1);
    } else if (Member(v, "installerText")) {
        u.installerBytes = Text(v, "installerText", where);
        u.installerName = "quillnet-setup.run";
    }
    // An explicit installerName overrides either source. The check below keeps the name to a
    // single component, so the download path stays one segment under /downloads/.
    u.installerName = Text(v, "installerName", where, u.installerName);
    if (u.installerName.find('/') != std::string::npos || u.installerName == "..") {
        throw Bad(where + ".installerName", "must be a plain file name");
    }
    // The PEM is only read here. An absent key leaves signingKeyPem empty, and the header's
    // PrepareUpgrade works from whatever this field holds.
    std::string key = Text(v, "signingKey", where);
    if (!key.empty()) {
        u.signingKeyPem = ReadFile(Resolve(baseDir, key), where + ".signingKey");
    }
    u.badSignature = Flag(v, "badSignature", where);
    return u;
}

// Used as the whole connect answer when the scenario has no "connect" member.
Json DefaultConnect() {
    return Json::parse(
        R"({"vgwIp":"198.51.100.7","publicIp":"203.0.113.50","checkRepeatTimes":8,)"
        R"("specialCaseCode":0,"ipsecName":"qn-user","ipsecPassword":"qn-pass","psk":"qn-psk"})");
}

Json DefaultRouteInfo() {
    return Json::parse(R"({"ipSetMode":0,"whiteIpSet":["10.8.0.0/16","172.16.5.0/24"],)"
                       R"("blackIpSet":["192.0.2.0/24"]})");
}

}  // namespace

// Unknown top-level members are ignored. Members are read in a fixed order, so the first bad one
// found in that order is reported.
Scenario ParseScenario(const Json& doc, const std::string& baseDir) {
    Object(doc, "top level");
    Scenario s;
    s.orchDomain = Text(doc, "orchDomain", "top level", s.orchDomain);
    if (const Json* accounts = Member(doc, "accounts")) {
        if (!accounts->is_array()) {
            throw Bad("accounts", "must be a list");
        }
        for (size_t i = 0; i < accounts->size(); ++i) {
            s.accounts.push_back(
                ParseAccount((*accounts)[i], "accounts[" + std::to_string(i) + "]"));
        }
    }
    s.connect = DefaultConnect();
    if (const Json* connect = Member(doc, "connect")) {
        Object(*connect, "connect");
        // A given "connect" replaces the defaults entirely instead of merging with them. For
        // example, {"psk":"k"} yields an answer holding only psk.
        s.connect = Json::object();
        for (auto& [key, value] : connect->items()) {
            // readyAfterPolls is moved out of the answer into its own field. If it is present but
            // null, Member sees nothing and the fallback 1 is used.
            if (key == "readyAfterPolls") {
                s.readyAfterPolls =
                    static_cast<int>(Number(*connect, "readyAfterPolls", "connect", 1));
            } else {
                s.connect[key] = value;
            }
        }
    }
    s.routeInfo = DefaultRouteInfo();
    // This uses find rather than Member so that an explicit null is kept, unlike every other
    // member. The help text says null means the connect answer names no route-information URL.
    if (auto it = doc.find("routeInfo"); it != doc.end()) {
        s.routeInfo = *it;  // null: the connect answer names no route information
    }
    if (const Json* upgrade = Member(doc, "upgrade")) {
        s.upgrade = ParseUpgrade(*upgrade, baseDir);
    }
    if (const Json* answers = Member(doc, "answers")) {
        if (!answers->is_array()) {
            throw Bad("answers", "must be a list");
        }
        for (size_t i = 0; i < answers->size(); ++i) {
            s.answers.push_back(ParseAnswer((*answers)[i], "answers[" + std::to_string(i) + "]"));
        }
    }
    return s;
}

Scenario LoadScenario(const std::string& path) {
    // A read failure here is not wrapped again, because it happens before the try below and its
    // message already carries the path.
    std::string text = ReadFile(path, path);
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw std::runtime_error("scenario " + path + ": not valid JSON: " + e.what());
    }
    // A path without a slash resolves against "."; "cfg/run.json" gives "cfg".
    auto slash = path.find_last_of('/');
    std::string baseDir = slash == std::string::npos ? "." : path.substr(0, slash);
    // Errors are rewrapped with the path in front, for example "cfg.json: scenario: accounts[0]:
    // customerId and accountName are required".
    try {
        return ParseScenario(doc, baseDir);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

// Built through ParseScenario so the demo gets the same defaults and checks as a file. An empty
// baseDir is harmless because the demo names no files. The second account has a phone number,
// which the help text describes as enabling the SMS second factor.
Scenario DemoScenario() {
    Json doc = Json::parse(R"({
        "accounts": [
            {"customerId": "1001", "accountName": "demo", "password": "demo1234"},
            {"customerId": "1001", "accountName": "sms", "password": "sms12345",
             "phoneNumber": "13800138000", "verificationCode": "246810"}
        ],
        "connect": {"vgwIp": "198.51.100.7", "publicIp": "203.0.113.50",
                    "checkRepeatTimes": 5, "readyAfterPolls": 2, "specialCaseCode": 0,
                    "ipsecName": "demo-ipsec", "ipsecPassword": "demo-ipsec-pass",
                    "psk": "demo-psk"}
    })");
    return ParseScenario(doc, "");
}

// Returns static text. The format it describes must be kept in step with the parsers above by
// hand.
const char* ScenarioHelp() {
    return R"(Scenario file (JSON). Every member is optional.

  "orchDomain": "{self}"     what discovery answers as "orchDomain". "{self}" stands for
                             the simulator's own base URL (scheme://host:port).
  "accounts": [              accounts that can sign in
    {"customerId": "1001", "accountName": "alice", "password": "secret1",
     "phoneNumber": "13800138000",     second factor by SMS when present
     "verificationCode": "123456",     the code the SMS would carry (default 123456)
     "token": "tok-alice"}             fixed token; default: a random one per sign-in
  ],
  "connect": {...}           members of the connect answer, in this order, e.g.
                             "vgwIp", "publicIp", "checkRepeatTimes", "specialCaseCode",
                             "ipsecName", "ipsecPassword", "psk". "checkStatusUrl" and
                             "mobileTrafficDownloadUrl" are added in front pointing at the
                             simulator unless given (null leaves them out). "{session}" in a
                             text is replaced by the session number.
                             "readyAfterPolls": N  the check-status URL answers
                             {"ready":true} from its N-th poll of a session on (default 1).
  "routeInfo": {...}         the route-information answer, e.g.
                             {"ipSetMode":1,"whiteIpSet":["10.0.0.0/8"],"blackIpSet":[]};
                             null: the connect answer names no route-information URL.
  "upgrade": {...}           members of the update-check answer ("version", "minVersion",
                             "releaseNote", "checkingPeriod", "ignore", "url") plus:
                             "installerFile": path   served as /downloads/<name>, with an
                             "installerText": text   Ed25519 detached signature (64 raw bytes)
                             "installerName": name   at /downloads/<name>.sig; "url" then
                             "signingKey": key.pem   points there. Without a signing key an
                             "badSignature": true    ephemeral one is made; its public key is
                                                     printed (base64) at start.
                             Without "upgrade" the check answers the asked version, no url.
  "answers": [               scripted answers, tried in order before the simulated endpoints
    {"method": "POST",       any method when absent
     "path": "/api/mobile/v2/auth",    exact, or a prefix when it ends in "*"
     "times": 1,             how many requests it answers (default: all)
     "status": 403,
     "body": {"code":2001,"message":"bad"},   JSON (kept compact, in order) or raw text
     "contentType": "application/json", "headers": {"X-Name": "value"},
     "bodySize": 20000000,   a body of this many bytes (the body repeated)
     "cutAfterBytes": 100,   announce the full length but close after this many bytes
     "delayMs": 500,         wait before answering
     "hang": true}           accept the request and never answer
  ]

Endpoints: GET /api/mobile/v1/orchinfo, POST /api/mobile/v2/auth,
POST /api/mobile/v2/verification/send, POST /api/mobile/v1/setpassword (form body),
GET /s/mobile/v1/upgrade, GET /downloads/<name>[.sig], POST /api/mobile/v2/connect
(token in "X-LW-AUTH-HEADER"), GET /route/info/<session>, GET /gateway/status/<session>.
Every request is appended to the --record file as one JSON line:
{"seq","method","target","path","query","version","headers":[[name,value],...],
 "bodyLength","bodyBase64","body" (only when the bytes are valid UTF-8)}.
)";
}
