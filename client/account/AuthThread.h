#pragma once
// Discovery and sign-in: finds the customer's orchestrator and authenticates against it.

#include <QByteArray>
#include <QString>

#include <memory>

#include "account/AccountMessages.h"
#include "account/Worker.h"

// What one sign-in attempt works on; the worker only reads it. What the worker finds out (the
// service URL it authenticated against, the token) comes back in its result.
struct SignInRequest {
    QString customerId;   // trimmed, 1 to 64 characters
    QString accountName;  // trimmed, 1 to 30 characters
    QString password;     // as typed, 6 to 16 characters
    QString serviceUrl;   // the stored AuthUrl at the start
    // The Login button: discovery runs whatever service URL is stored.
    bool rediscover = false;
};

// The discovery GET: "<discoveryUrl>?customerId=<id>&sn=<serial>&model=<model>", the customer ID
// inserted unchanged.
QString DiscoveryRequestUrl(const QString& discoveryUrl, const QString& customerId,
                            const QString& serial, const QString& model);

// The authentication body: password and account name percent-encoded, customer ID bare.
QString AuthenticationBody(const QString& password, const QString& customerId,
                           const QString& accountName);

// The service URL for an "orchDomain" value: "/api/mobile/v2/auth" joined with exactly one
// slash, all lower case, "http://" put in front when the text has no "http" in it.
QString ServiceUrlFromDomain(const QString& domain);

// Longest service URL taken from a discovery answer.
inline constexpr qsizetype kMaxServiceUrlLength = 2048;

// True for a service URL the client will store and post to: an http or https URL with a host,
// well formed, at most kMaxServiceUrlLength characters.
bool IsUsableServiceUrl(const QString& url);

// The service URL a discovery answer names. An empty answer, or one whose "orchDomain" does not
// give a usable service URL, gives an empty text.
QString ServiceUrlOfDiscovery(const QByteArray& answer);

// The sign-in itself, run on the calling thread: discovery when the request's service URL is
// empty or it asks to rediscover, then the authentication POST. A discovery answer that names
// no usable service URL counts as a failed attempt with the result kInvalidServerResponse
// (the backup host is asked next; a second such answer ends in WM_DISCOVERY_FAILED with that
// code). Sends exactly one of WM_AUTH_RESULT, WM_DISCOVERY_FAILED or WM_SECOND_FACTOR; the
// first and last carry the service URL authenticated against, a success also the token. Stores
// nothing: storing is the sign-in machine's.
void AuthThread(const SignInRequest& request, const MessageSink& send);

// Runs AuthThread on a worker thread. The request stays alive until the worker is done with it.
std::unique_ptr<CWorker> StartSignIn(std::shared_ptr<const SignInRequest> request,
                                     MessageSink sink);
