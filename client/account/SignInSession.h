#pragma once

#include <QString>

// What a successful sign-in hands to whoever connects next: the service URL the connect
// endpoint is derived from, the authentication token sent with it, and whose they are.
// Connecting uses these values, not what happens to be stored in the settings at that moment.
struct SignInSession {
    QString authUrl;
    QString token;
    QString customerId;
    QString user;
};
