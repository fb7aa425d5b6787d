/*
 * Checks the picture table the interface draws from. Icons and PNGs are numbered independently,
 * and each number has a native size the renderer must honour. Rendering requires a
 * QGuiApplication, created once per suite on the offscreen platform unless another is set. Each
 * test asks Resources for a path, a native size or a rendered image, and judges the image by its
 * size and by how many pixels are not fully transparent.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "common/Resources.h"

namespace {

// Counts pixels that are not fully transparent: a picture that renders as nothing is a fault.
int paintedPixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            n += qAlpha(image.pixel(x, y)) > 0;
        }
    }
    return n;
}

}  // namespace

class ResourcesTest : public ::testing::Test {
protected:
    // Qt keeps references to argc and argv for the application's lifetime, hence the statics. The
    // instance check stops a second application from being made in the same process.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char arg0[] = "common_unit_tests";
        static char* argv[] = {arg0, nullptr};
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        if (!QGuiApplication::instance()) {
            new QGuiApplication(argc, argv);
        }
    }
};

// Every id in each group must have a valid native size and render at exactly that size. More than
// a twentieth of its pixels must be painted, so a 24 × 24 icon needs over 28 visible pixels.
TEST_F(ResourcesTest, EveryNamedPictureRendersAtItsOwnSize) {
    using namespace ResourceId;
    using K = Resources::Kind;
    const std::vector<std::pair<K, std::vector<int>>> groups = {
        {K::Icon,
         {kCloseStd[0], kCloseStd[1], kCloseStd[2], kCloseMid[0], kCloseMid[1], kCloseMid[2],
          kCloseDbl[0], kCloseDbl[1], kCloseDbl[2], kMinimizeStd[0], kMinimizeMid[1],
          kMinimizeDbl[2], kAboutStd[0], kAboutMid[1], kAboutDbl[2], kAltCloseStd[0],
          kAltCloseMid[1], kAltCloseDbl[2], kWindowIcon}},
        {K::Icon,
         {kNoticeStd[0], kNoticeStd[1], kNoticeStd[2], kNoticeStd[3], kNoticeMid[0], kNoticeMid[3],
          kNoticeDbl[0], kNoticeDbl[3]}},
        {K::Icon,
         {kNavHome[0], kNavSetting[1], kNavLog[2], kNavSignOut[0], kFieldPassword[0], kFieldUser[1],
          kFieldCustomer[2], kFieldCode[0], kNewVersion[0], kNewVersion[2]}},
        {K::Png,
         {kPngSeparator, kPngLoginLogo[0], kPngLoginLogo[2], kPngUser[1], kPngHomeLogo[0],
          kPngAboutLogo[2], kPngClock[0], kPngArrowReceive[1], kPngArrowSend[2], kPngLink[0],
          kPngUpgrade[0], kPngPrivacy[2]}},
    };
    for (const auto& [kind, ids] : groups) {
        for (int id : ids) {
            const QSize native = Resources::NativeSize(kind, id);
            ASSERT_TRUE(native.isValid()) << id;
            const QImage image = Resources::Render(kind, id);
            ASSERT_FALSE(image.isNull()) << id;
            EXPECT_EQ(image.size(), native) << id;
            // Integer division sets the floor, for example 222 * 54 / 20 = 599 pixels for a 222 ×
            // 54 picture.
            EXPECT_GT(paintedPixels(image), native.width() * native.height() / 20) << id;
        }
    }
}

TEST_F(ResourcesTest, IconAndPictureNumbersAreSeparate) {
    // Icon 189 is the warning sign, PNG 189 the clock: the same number, two pictures.
    EXPECT_NE(Resources::Path(Resources::Kind::Icon, 189),
              Resources::Path(Resources::Kind::Png, 189));
    // The native sizes differ as well as the paths, 24 × 24 against 16 × 16.
    EXPECT_EQ(Resources::NativeSize(Resources::Kind::Icon, 189), QSize(24, 24));
    EXPECT_EQ(Resources::NativeSize(Resources::Kind::Png, 189), QSize(16, 16));
}

// Each row gives three numbers for one picture and the size each is drawn at. The sizes need not
// grow in order: the last row's middle entry, 14 × 14, is smaller than its first.
TEST_F(ResourcesTest, ThreeSizesOfOnePictureAndUnknownNumbers) {
    using K = Resources::Kind;
    struct Case {
        K kind;
        int ids[3];
        QSize sizes[3];
    };
    const Case cases[] = {
        {K::Icon, {138, 218, 219}, {{16, 16}, {24, 24}, {32, 32}}},
        {K::Icon, {185, 292, 291}, {{24, 24}, {24, 24}, {32, 32}}},
        {K::Icon, {203, 278, 213}, {{24, 11}, {24, 11}, {48, 22}}},
        {K::Png, {240, 217, 216}, {{222, 54}, {340, 79}, {446, 104}}},
        {K::Png, {189, 272, 273}, {{16, 16}, {14, 14}, {20, 20}}},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Resources::NativeSize(c.kind, c.ids[i]), c.sizes[i]) << c.ids[i];
        }
    }
    // An unknown number renders as a null image instead of failing.
    EXPECT_TRUE(Resources::Render(K::Icon, 99999).isNull());
    // 138 is an icon number, and asking for it as a PNG finds no path.
    EXPECT_TRUE(Resources::Path(K::Png, 138).isEmpty());
    // A request for another size is honoured, keeping the picture's proportions inside it.
    const QImage big = Resources::Render(K::Icon, 138, QSize(40, 40));
    EXPECT_EQ(big.size(), QSize(40, 40));
    // Over 40 painted pixels out of 1600 shows the picture was scaled into the requested square
    // instead of left blank.
    EXPECT_GT(paintedPixels(big), 40);
}

TEST_F(ResourcesTest, TitleButtonBackdropsStayFaint) {
    // The mouse-over and pressed title icons carry a faint backdrop; it must not come out
    // opaque (a colour with an alpha byte the renderer does not read turns it black).
    for (int id : {139, 140, 133, 134, 157, 158, 260, 270}) {
        const QImage img = Resources::Render(Resources::Kind::Icon, id, QSize(32, 32));
        // At 32 × 32, the point (4, 16) sits at mid-height near the left edge. Its alpha must be
        // above 0 and below 80.
        const QRgb backdrop = img.pixel(4, 16);  // inside the backdrop, away from the glyph
        EXPECT_GT(qAlpha(backdrop), 0) << id;
        EXPECT_LT(qAlpha(backdrop), 80) << id;
    }
}
