// Shared by the tests of the host services: one box for a whole suite (product record and
// parameter file, the box's broker with the local bus client on it, a test PKI whose CA the box
// trusts and the simulated cloud's HTTPS server), and small file helpers.
#pragma once

#include "zarn_testbox.h"
#include "zarn_testfiles.h"
#include "zarn_testkit.h"
#include "zarn_testpki.h"

#include <memory>
#include <string>

namespace services_test {

constexpr char kHostId[] = "02005e1020301234";
constexpr char kRandomKey[] = "AbCdEfGhIjKlMnOp";
constexpr char kMqttUser[] = "02005e1020301234";
constexpr char kMqttPsw[] = "0123456789ABCDEF0123456789ABCDEF";

struct SuiteOptions {
    bool bus = true;            // the broker and the local bus client
    bool files = true;          // the PKI and the HTTPS file server on 8443
    std::string settings;       // further members of the box's settings file
    std::string file_server;    // the zarn_sim_files program
};

// The suite's box, made once by open() (inside the test namespaces only) and kept until close().
struct SuiteBox {
    std::unique_ptr<zarn_test::ProductBox> box;
    std::unique_ptr<zarn_test::TestPki> pki;
    std::unique_ptr<zarn_test::FileServer> files;
    std::unique_ptr<zarn_test::Mosquitto> broker;

    zarn_test::TempRoot &root() { return box->root; }
};

// Makes the suite's box; null outside the test namespaces. The PKI also holds a leaf "stranger"
// for 127.0.0.1 and localhost that signs itself (trusted by no one).
SuiteBox *suite_open(const SuiteOptions &options);
void suite_close();
SuiteBox &suite();

// The whole content of a host path, and the lower-case MD5 of bytes.
std::string slurp(const std::string &host_path);
std::string md5_hex(const std::string &bytes);

} // namespace services_test
