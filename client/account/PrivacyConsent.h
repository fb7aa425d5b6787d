#pragma once
// The privacy-policy consent record.

#include <QString>

// True while the user has not accepted the privacy policy ("AgreePrivacyPolicy" is 0): the
// sign-in dialog then asks when it opens.
bool NeedsPrivacyConsent();

// The consent dialog ended: acceptance is stored as "AgreePrivacyPolicy" = 1. Returns whether
// the client goes on; a declined consent ends it and stores nothing.
bool RecordPrivacyConsent(bool accepted);

// "QuillNET Privacy Policy", the consent dialog's title.
QString PrivacyPolicyTitle();
