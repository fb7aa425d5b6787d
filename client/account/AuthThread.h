#pragma once
// Discovery and sign-in: finds the customer's orchestrator and authenticates against it.

#include <QByteArray>
#include <QString>

#include <memory>

#include "account/AccountMessages.h"
#include "account/Worker.h"

// What one sign-in attempt works on. Shared between the starter and the worker, which replaces
// serviceUrl when discovery runs; the starter reads it back only after the result arrived.
struct SignInRequest {
    QString customerId;   // trimmed, 1 to 64 characters
    QString accountName;  // trimmed, 1 to 30 characters
    QString password;     // as typed, 6 to 16 characters
    QString serviceUrl;   // the stored AuthUrl at the start
};

// Process-wide: set by the Login button just before a sign-in starts, cleared when its result
// is handled. While set, a sign-in always rediscovers the service URL.
void SetManualSignIn(bool set);
bool ManualSignIn();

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

// Turns a discovery answer into the service URL and stores it as AuthUrl. An empty answer, or
// one whose "orchDomain" does not give a usable service URL, gives an empty text and stores
// nothing.
QString ParseResultAndSaveUrl(const QByteArray& answer);

// The sign-in itself, run on the calling thread: discovery when the request's service URL is
// empty or ManualSignIn() is set, then the authentication POST. A discovery answer that names
// no usable service URL counts as a failed attempt with the result kInvalidServerResponse
// (the backup host is asked next; a second such answer ends in WM_DISCOVERY_FAILED with that
// code). Sends exactly one of WM_AUTH_RESULT, WM_DISCOVERY_FAILED or WM_SECOND_FACTOR. Stores
// AuthToken on success and also hands it over with the result.
void AuthThread(SignInRequest& request, const MessageSink& send);

// Runs AuthThread on a worker thread. The request stays alive until the worker is done with it.
std::unique_ptr<CWorker> StartSignIn(std::shared_ptr<SignInRequest> request, MessageSink sink);
