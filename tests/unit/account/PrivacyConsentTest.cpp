// The consent record in a settings file of the test's own.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "account/PrivacyConsent.h"
#include "core/Settings.h"

namespace {

// Refusing returns false, writes nothing and leaves consent still needed. Accepting returns true,
// stores 1 and ends the need.
TEST(PrivacyConsent, OnlyAcceptanceIsRecorded) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A fresh, empty config folder means no consent is on record at the start. The variable stays
    // set for the rest of the test process.
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    EXPECT_TRUE(NeedsPrivacyConsent());
    EXPECT_FALSE(RecordPrivacyConsent(false));
    EXPECT_TRUE(NeedsPrivacyConsent());
    // The default -1 comes back, which shows that no key was written at all, not even a 0.
    EXPECT_EQ(GetProfileInt(kSettingsSection, "AgreePrivacyPolicy", -1), -1);
    EXPECT_TRUE(RecordPrivacyConsent(true));
    EXPECT_FALSE(NeedsPrivacyConsent());
    EXPECT_EQ(GetProfileInt(kSettingsSection, "AgreePrivacyPolicy", 0), 1);
    EXPECT_EQ(PrivacyPolicyTitle(), "QuillNET Privacy Policy");
}

}  // namespace
