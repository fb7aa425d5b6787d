// libcurl comes into the process with the first request, not with the program; libsecret
// likewise with the first use of the Secret Service. Each test of this
// program runs in a process of its own (one ctest entry per test).
#include <gtest/gtest.h>

#include <QFile>

#include "net/CurlLibrary.h"
#include "net/HttpClient.h"

namespace {

bool Mapped(const char* library) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

bool CurlMapped() {
    return Mapped("/libcurl");
}

// The program starts without the Secret Service's library and what it brings (GIO, libgcrypt);
// it is loaded by the first use of the Secret Service.
TEST(LazyLibraries, NoSecretServiceLibraryAtStart) {
    EXPECT_FALSE(Mapped("/libsecret-1"));
    EXPECT_FALSE(Mapped("/libgcrypt"));
}

TEST(CurlLibrary, IsLoadedAtTheFirstRequestOnly) {
    EXPECT_FALSE(CurlMapped());
    EXPECT_FALSE(CurlLibraryLoaded());

    CHttpClient http;
    QByteArray answer;
    int status = 0;
    // Nothing listens on the discard port: the request fails as a failed connection does.
    const int result = http.Post(QStringLiteral("http://127.0.0.1:9/api"), QStringLiteral("{}"),
                                 answer, status, true, QString());
    EXPECT_EQ(result, HttpResult::kCannotConnect);
    EXPECT_TRUE(CurlLibraryLoaded());
    EXPECT_TRUE(CurlMapped());
}

// A request brings libcurl and OpenSSL and nothing of what a general-purpose libcurl links for
// other protocols, TLS stacks, compressions, name encodings and authentications.
TEST(CurlLibrary, BringsOnlyHttpAndOpenSsl) {
#ifdef QN_SYSTEM_CURL
    GTEST_SKIP() << "built to load the system's libcurl";
#endif
    CHttpClient http;
    QByteArray answer;
    int status = 0;
    EXPECT_EQ(http.Post(QStringLiteral("http://127.0.0.1:9/api"), QStringLiteral("{}"), answer,
                        status, true, QString()),
              HttpResult::kCannotConnect);
    EXPECT_TRUE(Mapped("/libcurl-quillnet.so.4"));
    EXPECT_TRUE(Mapped("/libssl.so.3"));
    for (const char* unused : {"/libgnutls", "/libnettle", "/libhogweed", "/libp11-kit",
                               "/libldap", "/liblber", "/libsasl2", "/libkrb5", "/libgssapi",
                               "/libk5crypto", "/libssh", "/librtmp", "/libnghttp2", "/libidn2",
                               "/libpsl", "/libbrotli", "/libunistring", "/libtasn1", "/libgmp"}) {
        EXPECT_FALSE(Mapped(unused)) << unused;
    }
}

}  // namespace
