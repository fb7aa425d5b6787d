#pragma once
// The one assembly of the client's runtime, used by the window and by `quillnet-cli connect`:
// the deployment in use (read, checked and made the process's own), the dialer it names, the
// engine's workers for a signed-in session (the dialer, the link table over netlink, the route
// service's client, the connect settings) and the reader of the stored account.
//
// A deployment that names a dialer this build does not have is a configuration error for both
// front ends: it is reported with the file and the key, and no other dialer takes its place.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "account/SignInMachine.h"
#include "account/SignInSession.h"
#include "core/Deployment.h"
#include "engine/EngineWorkers.h"
#include "engine/RemoteAccess.h"

// Makes the dialer a deployment names; null for a name it does not know.
using DialerFactory = std::function<std::shared_ptr<IRemoteAccess>(const QString& dialer)>;

// Reads and checks the deployment file (LoadDeployment: a dialer other than networkmanager or
// simulated included) and makes it the one in use (SetDeployment). False with `error` naming the
// file and the key, the deployment in use left as it was. Called once at start, before any
// worker thread.
bool LoadClientDeployment(QString* error);

// The engine's workers for `session` with the deployment's dialer; null with `error` set when the
// deployment names no dialer this build has.
std::shared_ptr<EngineWorkers> MakeEngineWorkers(const DeploymentConfig& deployment,
                                                 const SignInSession& session, QString* error,
                                                 const DialerFactory& dialers = CreateRemoteAccess);

// The account stored by the last sign-in as a sign-in starts from it: customer ID, user name
// and service URL from the settings; the password is read apart (ReadStoredPassword).
SignInAccount ReadStoredAccount();

// Reads the stored password (empty when none is stored). The keyring may sit on an unlock prompt
// for as long as the user takes, so it is asked on a thread of its own: `done` is called on
// `context`'s thread, from its event loop, and only while `context` lives; at once when the
// answer is already known (a value of this run, or secrets kept in memory).
void ReadStoredPassword(QObject* context, std::function<void(const QString&)> done);
