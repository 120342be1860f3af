// A test PKI made with the openssl command line when a test starts: one CA and leaf
// certificates signed by it (or by nobody the CA knows), for HTTPS peers of the tests and the
// simulated box. Everything lives in a private temporary folder removed with the object.
#pragma once

#include <string>

namespace zarn_test {

class TestPki {
public:
    // Makes the folder and the CA ("zarn test CA", EC P-256, valid two days).
    TestPki();
    ~TestPki();
    TestPki(const TestPki &) = delete;
    TestPki &operator=(const TestPki &) = delete;

    // A key and certificate named name for the subjectAltName san ("IP:127.0.0.1,DNS:localhost");
    // signed by this CA, or self-signed (trusted by no one) when self_signed. True when made.
    bool leaf(const std::string &name, const std::string &san, bool self_signed = false);

    const std::string &dir() const { return dir_; }
    std::string ca() const { return dir_ + "/ca.pem"; }
    std::string cert(const std::string &name) const { return dir_ + "/" + name + ".pem"; }
    std::string key(const std::string &name) const { return dir_ + "/" + name + ".key"; }
    bool ok() const { return ok_; }

private:
    bool run(const std::string &command) const;

    std::string dir_;
    bool ok_ = false;
};

} // namespace zarn_test
