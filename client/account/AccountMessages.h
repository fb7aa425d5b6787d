#pragma once
// Results that the account workers hand back to the window (or command) that started them.
// Each result keeps the name and number of the window message it stands for, so a dialog can
// forward it as a queued call and the command-line front end can wait for it.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "account/UpgradeInfo.h"

enum class AccountMessage : int {
    WM_AUTH_RESULT = 1026,             // sign-in ended: 0, 501, an HTTP status or a transport code
    WM_DISCOVERY_FAILED = 1028,        // both discovery hosts failed: the second attempt's code
    WM_PASSWORD_CHANGE_RESULT = 1031,  // 0 changed, 1 failed (text: the server's "i18nKey")
    WM_UPGRADE_RESULT = 1033,          // an update check found a result (upgrade carries it)
    WM_SECOND_FACTOR = 1034,           // the account needs an SMS code (text: the phone number)
    WM_SMS_SEND_RESULT = 1035,         // 200 sending started, 0 sent, else an error code
    WM_SMS_VERIFY_RESULT = 1036,       // 0 verified, 100 no token, else an error code
};

// One result of a worker, passed by value: nothing in it points into the worker.
struct WorkerMessage {
    AccountMessage message = AccountMessage::WM_AUTH_RESULT;
    int code = 0;
    std::optional<QString> text;         // the error text or phone number that went along
    std::optional<UpgradeInfo> upgrade;  // only with WM_UPGRADE_RESULT
    // WM_AUTH_RESULT 0 and WM_SMS_VERIFY_RESULT 0: the token the orchestrator issued, handed on
    // to the connect as a value.
    std::optional<QString> token = std::nullopt;
    // WM_AUTH_RESULT (after an authentication was tried) and WM_SECOND_FACTOR: the service URL
    // the authentication went to, discovered or as stored.
    std::optional<QString> serviceUrl = std::nullopt;
};

// Called on the worker's thread. A window wraps it in a queued call; a command waits for it.
using MessageSink = std::function<void(const WorkerMessage&)>;
