#pragma once

#include <QIcon>
#include <QImage>
#include <QSize>
#include <QString>

#include "common/UiScale.h"

/// The client's pictures, found by their resource numbers.
///
/// Icons and PNG pictures are two separate numberings (icon 189 is the warning sign, PNG 189
/// the clock), as the dialogs name them. Every picture is drawn from an SVG source and rendered
/// at the size the dialogs ask for, so it stays sharp at every display scale.
namespace Resources {

enum class Kind { Icon, Png };

/// ":/res/<file>.svg" of a picture; empty for an unknown number.
QString Path(Kind kind, int id);

/// The picture's own size in pixels (what the resource would be as a bitmap); empty when unknown.
QSize NativeSize(Kind kind, int id);

/// Renders the picture into an ARGB image of `size` device pixels (its own size when `size` is
/// empty), keeping its aspect ratio and centring it. Null image for an unknown number.
QImage Render(Kind kind, int id, QSize size = QSize());

/// An icon in the sizes desktops ask for (16 to 256 pixels).
QIcon Icon(int iconId);

/// The product's icon, for every top-level window and the desktop.
QIcon ProductIcon();

/// One of three resource numbers by size class.
inline int Pick(SizeClass c, int standard, int intermediate, int twice) {
    return c == SizeClass::Standard       ? standard
           : c == SizeClass::Intermediate ? intermediate
                                          : twice;
}

}  // namespace Resources

/// Resource numbers the dialogs use; each row is standard, intermediate, double size.
namespace ResourceId {
// Icons: title buttons, each normal, mouse over, pressed.
constexpr int kCloseStd[3] = {138, 139, 140};
constexpr int kCloseMid[3] = {218, 220, 222};
constexpr int kCloseDbl[3] = {219, 221, 223};
constexpr int kMinimizeStd[3] = {132, 133, 134};
constexpr int kMinimizeMid[3] = {237, 238, 239};
constexpr int kMinimizeDbl[3] = {233, 234, 236};
constexpr int kAboutStd[3] = {156, 157, 158};
constexpr int kAboutMid[3] = {230, 231, 232};
constexpr int kAboutDbl[3] = {227, 228, 229};
constexpr int kAltCloseStd[3] = {250, 260, 270};
constexpr int kAltCloseMid[3] = {243, 244, 245};
constexpr int kAltCloseDbl[3] = {240, 241, 242};
// Icons: notice styles 0 error, 1 warning, 2 information, 3 success.
constexpr int kNoticeStd[4] = {185, 189, 186, 188};
constexpr int kNoticeMid[4] = {292, 294, 296, 290};
constexpr int kNoticeDbl[4] = {291, 293, 295, 289};
// Icons: navigation buttons Home, Setting, Log, Sign out.
constexpr int kNavHome[3] = {155, 248, 249};
constexpr int kNavSetting[3] = {187, 253, 254};
constexpr int kNavLog[3] = {162, 251, 252};
constexpr int kNavSignOut[3] = {235, 255, 256};
// Icons: text-field icons.
constexpr int kFieldPassword[3] = {180, 264, 262};
constexpr int kFieldUser[3] = {275, 267, 269};
constexpr int kFieldCustomer[3] = {183, 257, 259};
constexpr int kFieldCode[3] = {315, 317, 316};
constexpr int kNewVersion[3] = {203, 278, 213};
constexpr int kWindowIcon = 128;
// Icons: the notification area's picture per connection state.
constexpr int kTrayConnected = 400;
constexpr int kTrayConnecting = 401;
constexpr int kTrayNotConnected = 402;
// PNG pictures.
constexpr int kPngSeparator = 146;
constexpr int kPngLoginLogo[3] = {240, 217, 216};
constexpr int kPngUser[3] = {224, 225, 226};
constexpr int kPngHomeLogo[3] = {159, 246, 247};
constexpr int kPngAboutLogo[3] = {299, 300, 301};
constexpr int kPngClock[3] = {189, 272, 273};
constexpr int kPngArrowReceive[3] = {210, 285, 286};
constexpr int kPngArrowSend[3] = {255, 288, 287};
constexpr int kPngLink[3] = {309, 311, 310};
constexpr int kPngUpgrade[3] = {197, 284, 204};
constexpr int kPngPrivacy[3] = {305, 307, 306};
}  // namespace ResourceId
