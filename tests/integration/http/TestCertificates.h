#pragma once

// Makes a throw-away certificate authority and server certificates for TLS tests, with the
// OpenSSL API (so validity can lie in the past).

#include <QString>

struct ServerCertificate {
    QString certFile;
    QString keyFile;
};

class TestCertificates {
public:
    // Creates the CA (its certificate in CaFile()) inside dir. Ok() tells whether it worked.
    explicit TestCertificates(const QString& dir);
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    bool Ok() const { return m_ok; }
    QString CaFile() const { return m_caFile; }

    // A server certificate signed by the CA for the DNS name dnsName, valid from now plus
    // fromSeconds to now plus toSeconds (negative: in the past). Empty files on failure.
    ServerCertificate Issue(const QString& name, const QString& dnsName, long fromSeconds,
                            long toSeconds);

private:
    QString m_dir;
    QString m_caFile;
    void* m_caKey = nullptr;   // EVP_PKEY*
    void* m_caCert = nullptr;  // X509*
    int m_serial = 1;
    bool m_ok = false;
};
