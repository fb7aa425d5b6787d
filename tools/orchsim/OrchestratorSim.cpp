/*
 * Simulates the orchestrator service as an HTTP server for client tests. Attach routes every
 * request to Handle. Handle records it, serves the first scripted answer that matches, and
 * otherwise dispatches to built-in endpoints for discovery, sign-in with optional SMS
 * verification, password change, upgrade offers and downloads, connect, route information and
 * gateway status. Sign-in puts tokens into m_tokens, and connect requires one before it hands out
 * a session whose status polls are counted in m_polls. m_mutex guards the accounts, tokens, polls
 * and scripted-answer counts, and a condition variable lets Shutdown release requests that are
 * waiting. PrepareUpgrade must run first to set the signature served for the installer.
 */
#include "OrchestratorSim.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

const char* kJson = "application/json";

// Sets the status and sends the body serialized as compact JSON with an application/json type.
void Answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), kJson);
}

// Error answers keep "code" before "message": the client reads "code" only when a comma follows.
void Error(httplib::Response& res, int status, int code, const std::string& message) {
    Json body;
    body["code"] = code;
    body["message"] = message;
    Answer(res, status, body);
}

// Reads a member as text: a string as it is, an integer in decimal, and anything else as its JSON
// serialization. An absent key gives an empty string, which callers treat as missing.
std::string JsonText(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        return {};
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (it->is_number_integer()) {
        return std::to_string(it->get<long long>());
    }
    return it->dump();
}

// The request's body as a JSON object; anything else is answered 400 "Malformed request".
std::optional<Json> ObjectBody(const httplib::Request& req, httplib::Response& res) {
    // The parse is called without a callback and with exceptions turned off, so malformed input
    // comes back as a discarded value instead of throwing.
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        Error(res, 400, 1000, "Malformed request");
        return std::nullopt;
    }
    return body;
}

// Writes two lowercase hex digits per random byte, so 16 bytes give a 32-character token.
std::string RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Splits an application/x-www-form-urlencoded body on '&' and percent-decodes names and values. A
// pair without '=' is skipped, and a later duplicate name overwrites an earlier one, so
// "a=1&b&a=2" gives {a: "2"}. An empty body yields one empty piece and an empty map.
std::map<std::string, std::string> ParseForm(const std::string& body) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t amp = body.find('&', pos);
        std::string pair =
            body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            out[PercentDecode(pair.substr(0, eq))] = PercentDecode(pair.substr(eq + 1));
        }
        if (amp == std::string::npos) {
            break;
        }
        pos = amp + 1;
    }
    return out;
}

bool PathMatches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*') {
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return pattern == path;
}

}  // namespace

// Turns each '%' followed by two hex digits into that byte, so "%41" becomes 'A'. A '%' without
// two hex digits after it, as in "%4" at the end or "%zz", is copied literally. '+' is not changed
// into a space.
std::string PercentDecode(const std::string& text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound check comes before the digit reads, so text[i + 1] and text[i + 2] are only
        // read when they exist.
        if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

OrchestratorSim::OrchestratorSim(Scenario scenario, Recorder* recorder)
    : m_scenario(std::move(scenario)), m_recorder(recorder) {}

// Creates the Ed25519 signature of the installer bytes that Download serves as the ".sig" file,
// using the scenario's PEM key or else a fresh key. Ed25519 signs the message directly, so no
// digest is passed. Nothing happens when there is no offer or no installer name. A key that is not
// Ed25519, or a failed signing step, throws, and the key and context are freed first.
void OrchestratorSim::PrepareUpgrade() {
    UpgradeOffer& up = m_scenario.upgrade;
    if (!up.present || up.installerName.empty()) {
        return;
    }
    EVP_PKEY* key = nullptr;
    if (!up.signingKeyPem.empty()) {
        BIO* bio =
            BIO_new_mem_buf(up.signingKeyPem.data(), static_cast<int>(up.signingKeyPem.size()));
        key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
            EVP_PKEY_free(key);
            throw std::runtime_error(
                "scenario: upgrade.signingKey: not an Ed25519 private key (PEM)");
        }
    } else {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        if (!key) {
            throw std::runtime_error("cannot generate an Ed25519 key");
        }
    }
    // Ed25519 public keys are 32 bytes and signatures 64 bytes, so these buffers fit exactly.
    unsigned char pub[32];
    size_t pubLen = sizeof pub;
    unsigned char sig[64];
    size_t sigLen = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_PKEY_get_raw_public_key(key, pub, &pubLen) == 1 &&
              EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, sig, &sigLen,
                             reinterpret_cast<const unsigned char*>(up.installerBytes.data()),
                             up.installerBytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) {
        throw std::runtime_error("cannot sign the installer");
    }
    m_publicKey = Base64(std::string(reinterpret_cast<char*>(pub), pubLen));
    m_signature.assign(reinterpret_cast<char*>(sig), sigLen);
    // Changing the first byte makes the signature fail to verify while it keeps its length, so a
    // client's rejection path can be tested.
    if (up.badSignature) {
        m_signature[0] = static_cast<char>(m_signature[0] ^ 0x5a);
    }
}

// Registers one handler on the pattern ".*" for each of the four methods, so every path reaches
// Handle and unknown paths get its 404 answer.
void OrchestratorSim::Attach(httplib::Server& server) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        Handle(req, res);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
}

// Setting the flag under the mutex and then notifying wakes every scripted request waiting in
// TryScripted. Hanging ones then answer 503 and delayed ones stop waiting early.
void OrchestratorSim::Shutdown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    m_stopped.notify_all();
}

// Replaces every "{self}" with the server's base address and every "{session}" with the number.
// For example, "{self}/gateway/status/{session}" with session 3 becomes m_self +
// "/gateway/status/3". The search resumes after the inserted text, so a replacement that contains
// a placeholder is not expanded again.
std::string OrchestratorSim::Substitute(const std::string& text, long session) const {
    std::string out = text;
    for (auto [from, to] : {std::pair<std::string, std::string>{"{self}", m_self},
                            {"{session}", std::to_string(session)}}) {
        for (size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size())) {
            out.replace(p, from.size(), to);
        }
    }
    return out;
}

// Substitutes inside every string value at any depth. Iterating an object visits only its values,
// so object keys are never substituted.
Json OrchestratorSim::SubstituteAll(const Json& value, long session) const {
    if (value.is_string()) {
        return Substitute(value.get<std::string>(), session);
    }
    if (value.is_object() || value.is_array()) {
        Json out = value;
        for (auto& item : out) {
            item = SubstituteAll(item, session);
        }
        return out;
    }
    return value;
}

// Returns the first account whose customer ID and account name both match exactly, or null. Every
// caller holds m_mutex, and the pointer stays valid only while the accounts vector is unchanged.
Account* OrchestratorSim::FindAccount(const std::string& customerId,
                                      const std::string& accountName) {
    for (Account& a : m_scenario.accounts) {
        if (a.customerId == customerId && a.accountName == accountName) {
            return &a;
        }
    }
    return nullptr;
}

void OrchestratorSim::Handle(const httplib::Request& req, httplib::Response& res) {
    if (m_recorder) {
        m_recorder->Append(req);
    }
    // Scripted answers are checked first, so a scenario can override any built-in endpoint,
    // including one of its methods.
    if (!TryScripted(req, res)) {
        const std::string& p = req.path;
        const bool get = req.method == "GET";
        const bool post = req.method == "POST";
        if (get && p == "/api/mobile/v1/orchinfo") {
            Discovery(req, res);
        } else if (post && p == "/api/mobile/v2/auth") {
            Auth(req, res);
        } else if (post && p == "/api/mobile/v2/verification/send") {
            SendSms(req, res);
        } else if (post && p == "/api/mobile/v1/setpassword") {
            SetPassword(req, res);
        } else if (get && p == "/s/mobile/v1/upgrade") {
            Upgrade(req, res);
        } else if (get && p.rfind("/downloads/", 0) == 0) {
            // 11 is the length of "/downloads/", so only the file name is passed on; 16 is the
            // length of "/gateway/status/".
            Download(p.substr(11), res);
        } else if (post && p == "/api/mobile/v2/connect") {
            Connect(req, res);
        } else if (get && p.rfind("/route/info/", 0) == 0) {
            RouteInfo(res);
        } else if (get && p.rfind("/gateway/status/", 0) == 0) {
            GatewayStatus(p.substr(16), res);
        } else {
            Error(res, 404, 404, "no such endpoint");
        }
    }
    std::fprintf(stderr, "orchsim: %s %s -> %d\n", req.method.c_str(), req.target.c_str(),
                 res.status);
}

// Picks the first scripted answer, in scenario order, whose method (empty meaning any), path
// pattern and remaining count all allow it. A negative count never runs out, a positive one is
// decremented, and zero is used up. The answer is copied out before the lock is released, so the
// delay and body building below do not hold the mutex.
bool OrchestratorSim::TryScripted(const httplib::Request& req, httplib::Response& res) {
    ScriptedAnswer answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ScriptedAnswer* found = nullptr;
        for (ScriptedAnswer& s : m_scenario.answers) {
            if ((s.method.empty() || s.method == req.method) && PathMatches(s.path, req.path) &&
                s.times != 0) {
                found = &s;
                break;
            }
        }
        if (!found) {
            return false;
        }
        if (found->times > 0) {
            --found->times;
        }
        answer = *found;
    }
    // A hanging answer waits until Shutdown and then answers 503. A delay waits for delayMs, or
    // less if Shutdown comes first, and then sends the normal answer.
    if (answer.hang || answer.delayMs > 0) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto stop = [this] { return m_stopping; };
        if (answer.hang) {
            m_stopped.wait(lock, stop);
            res.status = 503;
            return true;
        }
        m_stopped.wait_for(lock, std::chrono::milliseconds(answer.delayMs), stop);
    }
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) {
        res.set_header(name, value);
    }
    std::string body = Substitute(answer.body);
    // Repeats the body until it is long enough and then cuts it to the exact size: body "ab" with
    // bodySize 5 gives "ababa".
    if (answer.bodySize >= 0) {
        std::string big;
        big.reserve(static_cast<size_t>(answer.bodySize));
        while (big.size() < static_cast<size_t>(answer.bodySize)) {
            big += body;
        }
        big.resize(static_cast<size_t>(answer.bodySize));
        body = std::move(big);
    }
    // The provider announces the full length but sends only the first cut bytes and then fails, so
    // the client sees a body shorter than its Content-Length. The shared pointer keeps the body
    // alive for as long as the provider exists.
    if (answer.cutAfterBytes >= 0) {
        auto shared = std::make_shared<std::string>(std::move(body));
        size_t cut = std::min(static_cast<size_t>(answer.cutAfterBytes), shared->size());
        res.set_content_provider(shared->size(), answer.contentType,
                                 [shared, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset < cut) {
                                         sink.write(shared->data() + offset, cut - offset);
                                         return true;
                                     }
                                     return false;  // drops the connection with the body incomplete
                                 });
    } else {
        res.set_content(body, answer.contentType);
    }
    return true;
}

// Requires the customerId and sn query parameters. It answers with the scenario's orchestrator
// domain, after substitution, if any account has that customer ID, and with error 2012 otherwise.
void OrchestratorSim::Discovery(const httplib::Request& req, httplib::Response& res) {
    std::string customerId = req.get_param_value("customerId");
    if (customerId.empty() || req.get_param_value("sn").empty()) {
        Error(res, 400, 1000, "customerId and sn are required");
        return;
    }
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Account& a : m_scenario.accounts) {
            known = known || a.customerId == customerId;
        }
    }
    if (!known) {
        Error(res, 404, 2012, "Unknown customer");
        return;
    }
    Json body;
    body["orchDomain"] = Substitute(m_scenario.orchDomain);
    Answer(res, 200, body);
}

// The account name and password are percent-decoded before comparison. For an account with a phone
// number, a request without "verification" gets only the phone number and no token. The client
// then sends the code sent by SendSms in a second request, and the token is issued only after
// that. The token, fixed or random, is recorded in m_tokens for Connect.
void OrchestratorSim::Auth(const httplib::Request& req, httplib::Response& res) {
    const std::optional<Json> parsed = ObjectBody(req, res);
    if (!parsed) {
        return;
    }
    const Json& body = *parsed;
    std::string customerId = JsonText(body, "customerId");
    std::string name = PercentDecode(JsonText(body, "accountName"));
    std::string password = PercentDecode(JsonText(body, "password"));
    bool hasCode = body.contains("verification");
    std::string code = JsonText(body, "verification");

    std::lock_guard<std::mutex> lock(m_mutex);
    Account* a = FindAccount(customerId, name);
    if (!a || a->password != password) {
        Error(res, 403, 2001, "Wrong username or password");
        return;
    }
    Json answer;
    if (!a->phoneNumber.empty()) {
        if (!hasCode) {
            answer["phoneNumber"] = a->phoneNumber;
            Answer(res, 200, answer);
            return;
        }
        if (code != a->verificationCode) {
            Error(res, 403, 2010, "Wrong verification code");
            return;
        }
    }
    std::string token = a->token.empty() ? RandomHex(16) : a->token;
    m_tokens.insert(token);
    answer["X-LW-AUTH-HEADER"] = token;
    if (!a->phoneNumber.empty()) {
        answer["phoneNumber"] = a->phoneNumber;
    }
    Answer(res, 200, answer);
}

// Succeeds only when the given number equals the account's number. No message is sent; the code is
// printed to stderr so a tester can type it in.
void OrchestratorSim::SendSms(const httplib::Request& req, httplib::Response& res) {
    const std::optional<Json> parsed = ObjectBody(req, res);
    if (!parsed) {
        return;
    }
    const Json& body = *parsed;
    std::string customerId = JsonText(body, "customerId");
    std::string name = PercentDecode(JsonText(body, "accountName"));
    std::string phone = JsonText(body, "phoneNumber");
    std::lock_guard<std::mutex> lock(m_mutex);
    Account* a = FindAccount(customerId, name);
    if (!a || a->phoneNumber.empty() || a->phoneNumber != phone) {
        Error(res, 400, 1002, "Phone number does not match the account");
        return;
    }
    std::fprintf(stderr, "orchsim: SMS to %s for %s: verification code %s\n", phone.c_str(),
                 name.c_str(), a->verificationCode.c_str());
    Answer(res, 200, Json::object({{"result", "sent"}}));
}

// Reads a form-encoded body. Errors come back as a 400 with an i18nKey in this order: unknown
// user, wrong old password, then a new password shorter than 6 or longer than 16 characters.
// Otherwise the password is changed, and later Auth calls need the new one.
void OrchestratorSim::SetPassword(const httplib::Request& req, httplib::Response& res) {
    auto form = ParseForm(req.body);
    std::lock_guard<std::mutex> lock(m_mutex);
    Account* a = FindAccount(form["customerId"], form["userName"]);
    Json answer;
    if (!a) {
        answer["i18nKey"] = "user.notfound";
    } else if (a->password != form["oldPassword"]) {
        answer["i18nKey"] = "password.wrong";
    } else if (form["newPassword"].size() < 6 || form["newPassword"].size() > 16) {
        answer["i18nKey"] = "password.invalid";
    } else {
        a->password = form["newPassword"];
        Answer(res, 200, Json::object({{"result", "changed"}}));
        return;
    }
    Answer(res, 400, answer);
}

void OrchestratorSim::Upgrade(const httplib::Request& req, httplib::Response& res) {
    const UpgradeOffer& up = m_scenario.upgrade;
    // Without an offer the client's own version is echoed back with ignore false, which presents
    // it as already current. Otherwise the scenario's answer is sent, with a download URL for the
    // installer added unless the scenario gives one.
    if (!up.present) {
        Json answer;
        answer["version"] = req.get_param_value("version");
        answer["checkingPeriod"] = 600;
        answer["ignore"] = false;
        answer["releaseNote"] = "";
        Answer(res, 200, answer);
        return;
    }
    Json answer = SubstituteAll(up.answer);
    if (!up.installerName.empty() && !answer.contains("url")) {
        answer["url"] = m_self + "/downloads/" + up.installerName;
    }
    Answer(res, 200, answer);
}

// Serves the installer bytes under its name and the signature made by PrepareUpgrade under the
// name plus ".sig". Any other name gets a 404.
void OrchestratorSim::Download(const std::string& name, httplib::Response& res) {
    const UpgradeOffer& up = m_scenario.upgrade;
    if (up.installerName.empty()) {
        Error(res, 404, 404, "no such file");
    } else if (name == up.installerName) {
        res.status = 200;
        res.set_content(up.installerBytes, "application/octet-stream");
    } else if (name == up.installerName + ".sig") {
        res.status = 200;
        res.set_content(m_signature, "application/octet-stream");
    } else {
        Error(res, 404, 404, "no such file");
    }
}

// The token is checked before the body. A session number and a poll count of zero are assigned
// before the body is validated, so even a malformed request uses up a session number.
void OrchestratorSim::Connect(const httplib::Request& req, httplib::Response& res) {
    std::string token = req.get_header_value("X-LW-AUTH-HEADER");
    long session = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (token.empty() || !m_tokens.count(token)) {
            Error(res, 401, 1001, "token expired");
            return;
        }
        session = m_nextSession++;
        m_polls[session] = 0;
    }
    const std::optional<Json> parsed = ObjectBody(req, res);
    if (!parsed) {
        return;
    }
    const Json& body = *parsed;
    if (JsonText(body, "sn").empty()) {
        Error(res, 400, 1000, "Malformed request");
        return;
    }
    Json answer;
    const Json& given = m_scenario.connect;
    // Default status and route URLs are added first, and the scenario's members replace them. A
    // member the scenario sets to null suppresses the default and is itself left out, so a key can
    // be removed from the answer.
    if (!given.contains("checkStatusUrl")) {
        answer["checkStatusUrl"] = "{self}/gateway/status/{session}";
    }
    if (!given.contains("mobileTrafficDownloadUrl") && !m_scenario.routeInfo.is_null()) {
        answer["mobileTrafficDownloadUrl"] = "{self}/route/info/{session}";
    }
    for (auto& [key, value] : given.items()) {
        if (!value.is_null()) {
            answer[key] = value;
        }
    }
    Answer(res, 200, SubstituteAll(answer, session));
}

void OrchestratorSim::RouteInfo(httplib::Response& res) {
    if (m_scenario.routeInfo.is_null()) {
        Error(res, 404, 404, "no route information");
        return;
    }
    Answer(res, 200, m_scenario.routeInfo);
}

// A session text without digits reads as 0 and is normally unknown. Each poll counts up, and
// readiness begins at poll readyAfterPolls: with 3, polls one and two answer false and the third
// answers true.
void OrchestratorSim::GatewayStatus(const std::string& session, httplib::Response& res) {
    long id = std::strtol(session.c_str(), nullptr, 10);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_polls.find(id);
    if (it == m_polls.end()) {
        Error(res, 404, 404, "unknown session");
        return;
    }
    bool ready = ++it->second >= m_scenario.readyAfterPolls;
    Answer(res, 200, Json::object({{"ready", ready}}));
}
