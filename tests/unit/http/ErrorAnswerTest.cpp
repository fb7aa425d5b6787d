/*
 * Checks three error helpers: how ErrorAnswerText turns an answer body into text, how
 * ReadFailedRequest chooses between a transport result and an HTTP status, and how
 * RequestFailureNotice maps a code and the server's text to a notice. Each test walks a table of
 * cases and streams the input on failure, so a failing row can be identified.
 */
#include "net/ErrorAnswer.h"

#include "net/HttpClient.h"

#include <gtest/gtest.h>

namespace {

// The code is put in front of the message only when it is a nonzero number followed by a comma. A
// body without "message" gives empty text, and so does an empty body.
TEST(ErrorAnswer, TextOfAnAnswerBody) {
    const struct {
        const char* body;
        const char* text;
    } cases[] = {
        {R"({"code":2001,"message":"bad"})", "2001 bad"},
        // "code" as the last member has no comma after it and is not read.
        {R"({"message":"bad","code":2001})", "bad"},
        {R"({"code":0,"message":"busy"})", "busy"},
        {R"({"code":1002,"message":"busy"})", "1002 busy"},
        {R"({"message":"token expired"})", "token expired"},
        {"", ""},
        {R"({"code":2001,"error":"bad"})", ""},  // no "message" bytes anywhere
        {"<html>500 Internal Server Error</html>", ""},
        {R"({"code":7,"message":""})", "7 "},
        {R"({"code":"2001","message":"quoted"})", "quoted"},  // a quoted code reads as 0
        {R"({"code":403,"message":"Zugriff verweigert für Ä"})", "403 Zugriff verweigert für Ä"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorAnswerText(QByteArray(c.body)), QString::fromUtf8(c.text)) << c.body;
    }
}

// A nonzero transport result wins: kTimeout gives code 12002 and empty text even though the body
// has a message.
TEST(ErrorAnswer, FailedRequestCarriesTransportResultOrStatus) {
    const QByteArray body = R"({"code":1001,"message":"token expired"})";
    FailedRequest transport = ReadFailedRequest(HttpResult::kTimeout, 401, body);
    EXPECT_EQ(transport.code, 12002);
    EXPECT_TRUE(transport.text.isEmpty());

    // With result 0, the status becomes the code and the body is read as with ErrorAnswerText.
    FailedRequest status = ReadFailedRequest(0, 401, body);
    EXPECT_EQ(status.code, 401);
    EXPECT_EQ(status.text, "1001 token expired");

    FailedRequest empty = ReadFailedRequest(0, 500, QByteArray());
    EXPECT_EQ(empty.code, 500);
    EXPECT_TRUE(empty.text.isEmpty());
}

// 12002 and 12029 give the same notice and drop the server text. 403 and 405 give the password
// notice only when the server text is empty. Codes not in the table get "2009 Unknown error code="
// followed by the number.
TEST(ErrorAnswer, SharedNoticeTable) {
    const struct {
        int code;
        const char* serverText;
        const char* notice;
    } cases[] = {
        {12002, "", "2002 Request time out. The network might be unavailable"},
        {12029, "ignored", "2002 Request time out. The network might be unavailable"},
        {12007, "", "2003 Can not resolve server address"},
        {403, "", "2001 Wrong username or password!"},
        {405, "", "2001 Wrong username or password!"},
        {403, "2001 bad", "2001 bad"},
        {500, "", "2009 Unknown error code=500"},
        {12030, "", "2009 Unknown error code=12030"},
        {401, "1001 token expired", "1001 token expired"},
        {502, "", "2009 Unknown error code=502"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RequestFailureNotice(c.code, c.serverText), QString(c.notice)) << c.code;
    }
}

}  // namespace
