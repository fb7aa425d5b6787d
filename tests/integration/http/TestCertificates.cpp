/*
 * Builds a throw-away certificate authority and signs server certificates with it through the
 * OpenSSL API. The constructor makes an EC P-256 key and a self-signed CA certificate and writes
 * the certificate to ca.pem in the directory. Issue then makes a fresh key per server certificate,
 * signs it with the CA key, and writes a .crt and a .key file. m_serial advances for each
 * certificate made, so each one gets its own serial. The CA key and certificate live until
 * destruction, and Issue returns empty paths when the constructor failed.
 */
#include "TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace {

// The context names issuer and subject so values such as "hash" and "keyid" can be derived from
// their keys; X509_add_ext stores its own copy, so the local extension is freed.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) {
        return false;
    }
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// from and to are seconds relative to now, so -3600 means one hour ago; version value 2 means
// X.509 v3.
X509* NewCert(EVP_PKEY* key, const char* cn, int serial, long from, long to) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), from);
    X509_gmtime_adj(X509_getm_notAfter(cert), to);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
}

// Writes the certificate when one is given, otherwise the private key unencrypted.
bool WritePem(const QString& path, X509* cert, EVP_PKEY* key) {
    std::FILE* f = std::fopen(path.toLocal8Bit().constData(), "w");
    if (!f) {
        return false;
    }
    bool ok = cert ? PEM_write_X509(f, cert) == 1
                   : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    return ok;
}

}  // namespace

TestCertificates::TestCertificates(const QString& dir) : m_dir(dir) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) {
        return;
    }
    X509* ca = NewCert(key, "Quillnet Test CA", m_serial++, -3600, 30L * 24 * 3600);
    // Self-signed: the issuer is its own subject, set before signing.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    // The && chain stops at the first failure, so signing is skipped and m_ok stays false.
    m_ok = AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
           AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
           AddExtension(ca, ca, NID_subject_key_identifier, "hash") &&
           X509_sign(ca, key, EVP_sha256()) > 0;
    // Kept even on failure so the destructor frees them.
    m_caKey = key;
    m_caCert = ca;
    m_caFile = dir + "/ca.pem";
    m_ok = m_ok && WritePem(m_caFile, ca, nullptr);
}

TestCertificates::~TestCertificates() {
    X509_free(static_cast<X509*>(m_caCert));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_caKey));
}

ServerCertificate TestCertificates::Issue(const QString& name, const QString& dnsName,
                                          long fromSeconds, long toSeconds) {
    ServerCertificate out;
    if (!m_ok) {
        return out;
    }
    auto* ca = static_cast<X509*>(m_caCert);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    // The first issued certificate gets serial 2, after the CA's 1.
    X509* cert = NewCert(key, dnsName.toUtf8().constData(), m_serial++, fromSeconds, toSeconds);
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    const QByteArray san = "DNS:" + dnsName.toUtf8();
    bool ok = AddExtension(cert, ca, NID_basic_constraints, "critical,CA:FALSE") &&
              AddExtension(cert, ca, NID_subject_alt_name, san.constData()) &&
              AddExtension(cert, ca, NID_ext_key_usage, "serverAuth") &&
              AddExtension(cert, ca, NID_authority_key_identifier, "keyid") &&
              X509_sign(cert, static_cast<EVP_PKEY*>(m_caKey), EVP_sha256()) > 0;
    const QString certFile = m_dir + "/" + name + ".crt";
    const QString keyFile = m_dir + "/" + name + ".key";
    // Certificate and key are freed on every path; out keeps empty paths unless both files were
    // written.
    ok = ok && WritePem(certFile, cert, nullptr) && WritePem(keyFile, nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (ok) {
        out.certFile = certFile;
        out.keyFile = keyFile;
    }
    return out;
}
