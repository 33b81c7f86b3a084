#pragma once

// Certificates made for one test with the openssl command: a root, a server certificate it signs
// for 127.0.0.1 and localhost, one it signs for another name, and a self-signed one nobody trusts.

#include <cstdlib>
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
};

inline bool makeTestCertificates(const std::string& dir, TestCertificates* out) {
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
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
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return false;
    out->root = dir + "/root.pem";
    out->serverCert = dir + "/server.pem";
    out->serverKey = dir + "/server.key";
    out->wrongNameCert = dir + "/wrong.pem";
    out->wrongNameKey = dir + "/wrong.key";
    out->untrustedCert = dir + "/untrusted.pem";
    out->untrustedKey = dir + "/untrusted.key";
    return true;
}

}  // namespace tovi::test
