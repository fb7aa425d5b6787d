#pragma once

// The client's persistent settings: one section "Settings" of named string and integer values
// in the per-user file $XDG_CONFIG_HOME/Tavix Networks/Quillnet.conf (mode 0600). Every call
// reads or rewrites the file by itself; nothing is cached. A write of a value that is stored as
// it is already leaves the file untouched. "Password" and "AuthToken" are never
// written to the file: they go to the Secret Service (see SecretStore.h).
//
// Values: CustomerId, Username, Password, AuthToken, AuthUrl, Serial (strings);
// AgreePrivacyPolicy (default 0), Monitor (default 1), X, Y (default INT_MIN) (integers).

#include <QString>

#include <utility>
#include <vector>

inline constexpr char kSettingsSection[] = "Settings";

// The names of the stored values, in one place.
namespace SettingKey {
inline constexpr char kCustomerId[] = "CustomerId";
inline constexpr char kUsername[] = "Username";
inline constexpr char kPassword[] = "Password";    // kept in the Secret Service
inline constexpr char kAuthToken[] = "AuthToken";  // kept in the Secret Service
inline constexpr char kAuthUrl[] = "AuthUrl";
inline constexpr char kSerial[] = "Serial";
inline constexpr char kAgreePrivacyPolicy[] = "AgreePrivacyPolicy";
inline constexpr char kMonitor[] = "Monitor";
inline constexpr char kX[] = "X";
inline constexpr char kY[] = "Y";
}  // namespace SettingKey

// The stored string, or `defaultValue` when it is absent (or stored as an integer).
QString GetProfileString(const QString& section, const QString& value,
                         const QString& defaultValue = QString());

// Stores `text`; an empty text is stored as an empty string, not deleted. Failures are logged
// (once per distinct reason) and otherwise not reported, as no caller acts on them.
void WriteProfileString(const QString& section, const QString& value, const QString& text);

// Stores several texts of `section` together: the secrets among them in the Secret Service,
// the others with one rewrite of the file (none when all are stored as they are already).
void WriteProfileStrings(const QString& section,
                         const std::vector<std::pair<QString, QString>>& values);

// The stored integer, or `defaultValue` when it is absent (or stored as a string).
int GetProfileInt(const QString& section, const QString& value, int defaultValue);

// Stores `number`.
void WriteProfileInt(const QString& section, const QString& value, int number);

// The installation's serial: 32 upper-case hex digits, created once (from a random GUID, or
// from the C library's generator if that fails), stored as "Serial" and returned ever after.
// The creation is atomic across threads and processes, so two first calls agree.
QString GetDeviceSerial();
