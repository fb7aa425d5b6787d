#pragma once

#include <QString>

// The option by which a script accepts the privacy policy for the user.
inline const QString kAcceptPrivacyPolicy = QStringLiteral("--accept-privacy-policy");

// Consent before anything leaves the machine, as the sign-in dialog asks before its first
// request. True when the consent is stored: already, by `acceptOption`, or by a yes on the
// controlling terminal to the same statement the dialog shows. Otherwise prints why on stderr and
// returns false; nothing is stored then.
bool EnsurePrivacyConsent(bool acceptOption);
