/*
 * Checks CreateDeviceSerial, which turns a GUID from the given source into 32 uppercase hex digits
 * and falls back to another generator when the source yields nothing or is null, and RandomGuid,
 * whose GUIDs must be version 4 and differ.
 */
#include "CoreTestSupport.h"

#include "core/DeviceSerial.h"

#include <QRegularExpression>

namespace {

TEST(DeviceSerialTest, FormatsTheGuidFieldsInStoredOrder) {
    const Guid guid{
        0x0123ABCDu, 0x00EFu, 0xA1B2u, {0x00, 0x01, 0x7F, 0x80, 0xAB, 0xCD, 0xEF, 0xFF}};
    // Each field is printed in order with its leading zeros: 0x00EF becomes 00EF, not EF.
    EXPECT_EQ(CreateDeviceSerial([&] { return std::optional<Guid>(guid); }),
              "0123ABCD00EFA1B200017F80ABCDEFFF");
}

TEST(DeviceSerialTest, FallsBackToTheCLibraryGenerator) {
    const QRegularExpression hex32(QStringLiteral("^[0-9A-F]{32}$"));
    const QString serial = CreateDeviceSerial([] { return std::optional<Guid>(); });
    EXPECT_TRUE(hex32.match(serial).hasMatch()) << serial.toStdString();
    EXPECT_TRUE(hex32.match(CreateDeviceSerial(nullptr)).hasMatch());
}

TEST(DeviceSerialTest, RandomGuidsAreVersionFourAndDiffer) {
    const std::optional<Guid> a = RandomGuid();
    const std::optional<Guid> b = RandomGuid();
    ASSERT_TRUE(a && b);
    // The top four bits of data3 carry the version and the top two bits of data4[0] the variant.
    EXPECT_EQ(a->data3 >> 12, 4);
    EXPECT_EQ(a->data4[0] & 0xC0, 0x80);
    EXPECT_NE(CreateDeviceSerial([&] { return a; }), CreateDeviceSerial([&] { return b; }));
}

}  // namespace
