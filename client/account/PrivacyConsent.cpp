/*
 * Keeps consent as an integer setting read with a default of 0, so a missing key counts as not yet
 * accepted; it is written only on acceptance.
 */
#include "account/PrivacyConsent.h"

#include "core/Settings.h"
#include "text/Texts.h"

namespace {
const QString kAgreeValue = QString::fromLatin1(SettingKey::kAgreePrivacyPolicy);
}

bool NeedsPrivacyConsent() {
    return GetProfileInt(kSettingsSection, kAgreeValue, 0) == 0;
}

bool RecordPrivacyConsent(bool accepted) {
    if (accepted) {
        WriteProfileInt(kSettingsSection, kAgreeValue, 1);
    }
    return accepted;
}

QString PrivacyPolicyTitle() {
    return Text(kTextPrivacyTitle, QStringLiteral("QuillNET"));
}
