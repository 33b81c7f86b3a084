/*
 * Runs one shell script that builds the root, the two certificates signed with it and the
 * self-signed one, then reads the root back through OpenSSL to sign the expired one. Everything
 * lands as PEM files in the caller's directory, and TestCertificates carries only their paths. The
 * root has to be written first, because the signing steps read root.pem and root.key.
 */
#pragma once

// Certificates made for one test with the openssl command: a root, a server certificate it signs
// for 127.0.0.1 and localhost, one it signs for another name, and a self-signed one nobody trusts;
// and, with the OpenSSL API (the command cannot date a certificate in the past), one the root signs
// for 127.0.0.1 and localhost whose validity ended a day ago.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace tovi::test {

struct TestCertificates {
    std::string root;
    std::string serverCert;
    std::string serverKey;
    std::string wrongNameCert;
    std::string wrongNameKey;
    std::string untrustedCert;
    std::string untrustedKey;
    std::string expiredCert;
    std::string expiredKey;
};

namespace certificates_detail {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using File = std::unique_ptr<FILE, FileCloser>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline bool addExtension(X509* cert, X509V3_CTX* context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (!extension) return false;
    // X509_add_ext stores a copy, at the end of the list for -1, so the local extension is freed
    // whether or not it was added.
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Signs a new key's certificate for 127.0.0.1 and localhost with the root, valid from two days ago
// to one day ago.
inline bool makeExpired(const std::string& rootCert, const std::string& rootKey, const std::string& certPath,
                        const std::string& keyPath) {
    File rootCertFile(std::fopen(rootCert.c_str(), "r"));
    File rootKeyFile(std::fopen(rootKey.c_str(), "r"));
    if (!rootCertFile || !rootKeyFile) return false;
    Cert issuer(PEM_read_X509(rootCertFile.get(), nullptr, nullptr, nullptr));
    Key issuerKey(PEM_read_PrivateKey(rootKeyFile.get(), nullptr, nullptr, nullptr));
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    if (!issuer || !issuerKey || !key || !cert) return false;
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer.get(), cert.get(), nullptr, nullptr, 0);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // The chain stops at the first failing call. Version 2 is the encoding of X.509 v3, which
    // extensions need. The validity runs from 172,800 to 86,400 seconds before now. X509_sign
    // comes last because the signature covers the fields set before it; it returns the signature's
    // length, hence the > 0.
    const bool built =
        X509_set_version(cert.get(), 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2L * 24 * 3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), -1L * 24 * 3600) != nullptr &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                   -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get())) == 1 &&
        addExtension(cert.get(), &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
        addExtension(cert.get(), &context, NID_basic_constraints, "CA:FALSE") &&
        addExtension(cert.get(), &context, NID_ext_key_usage, "serverAuth") &&
        X509_sign(cert.get(), issuerKey.get(), EVP_sha256()) > 0;
    if (!built) return false;
    // Opened only once the certificate is signed, so an earlier failure leaves no empty files
    // behind.
    File certFile(std::fopen(certPath.c_str(), "w"));
    File keyFile(std::fopen(keyPath.c_str(), "w"));
    return certFile && keyFile && PEM_write_X509(certFile.get(), cert.get()) == 1 &&
           PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace certificates_detail

inline bool makeTestCertificates(const std::string& dir, TestCertificates* out) {
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Returns shell text and runs nothing. For the name "server" the text creates server.key and
    // server.csr, writes the names and usage to server.ext and signs server.pem with the root. The
    // doubled backslashes leave \n for printf to expand.
    auto signedBy = [&](const std::string& name, const std::string& subject, const std::string& altNames) {
        return "openssl req" + ec + " -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + subject +
               "' && printf 'subjectAltName=" + altNames +
               "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " + name +
               ".ext && openssl x509 -req -in " + name + ".csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 -out " +
               name + ".pem -extfile " + name + ".ext";
    };
    const std::string script =
        "cd '" + dir + "' && openssl req -x509" + ec +
        " -keyout root.key -out root.pem -days 2 -subj '/CN=Download Test Root'"
        " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' && " +
        signedBy("server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost") + " && " +
        signedBy("wrong", "wrong.example", "DNS:wrong.example") + " && openssl req -x509" + ec +
        " -keyout untrusted.key -out untrusted.pem -days 2 -subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1'";
    // The parentheses send the output of the whole chain to /dev/null, and the && links turn a
    // failed step, even cd into a missing directory, into a nonzero status; out is then left
    // untouched.
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return false;
    out->root = dir + "/root.pem";
    out->serverCert = dir + "/server.pem";
    out->serverKey = dir + "/server.key";
    out->wrongNameCert = dir + "/wrong.pem";
    out->wrongNameKey = dir + "/wrong.key";
    out->untrustedCert = dir + "/untrusted.pem";
    out->untrustedKey = dir + "/untrusted.key";
    out->expiredCert = dir + "/expired.pem";
    out->expiredKey = dir + "/expired.key";
    // Needs the root files the script has just written. If this step fails, out is already filled
    // in, so only the return value tells.
    return certificates_detail::makeExpired(out->root, dir + "/root.key", out->expiredCert, out->expiredKey);
}

}  // namespace tovi::test
