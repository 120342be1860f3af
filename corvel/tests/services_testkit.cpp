/*
 * Builds one shared suite box and keeps it behind a file-wide pointer. The box is a product box
 * with its parameter file, then, as the options ask, a test PKI and HTTPS file server, and the
 * broker with the local bus client started on it. suite() dereferences that pointer, so it may
 * only be used between a suite_open that returned non-null and suite_close. Two small helpers read
 * a whole host file and hash bytes.
 */
#include "services_testkit.h"

#include "corvel_testkit.h"
#include "zarn_local_mqtt.h"
#include "zarn_utils.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace services_test {

namespace {
SuiteBox *g_suite = nullptr;
}

SuiteBox *suite_open(const SuiteOptions &options)
{
    // Outside the test namespaces it returns null before creating anything, so callers must check
    // the result. Backup::SetUpTestSuite returns early in that case.
    if (!zarn_test::in_test_namespace())
        return nullptr;
    g_suite = new SuiteBox();
    SuiteBox &s = *g_suite;
    s.box = std::make_unique<zarn_test::ProductBox>(kHostId);
    corvel_test::write_box_params(s.root(), kRandomKey, kMqttUser, kMqttPsw);
    EXPECT_EQ(s.box->start(), 0);
    if (options.files) {
        s.pki = std::make_unique<zarn_test::TestPki>();
        EXPECT_TRUE(s.pki->ok());
        EXPECT_TRUE(s.pki->leaf("server", "IP:127.0.0.1,DNS:localhost"));
        EXPECT_TRUE(s.pki->leaf("stranger", "IP:127.0.0.1,DNS:localhost", true));
        zarn_test::box_trust_ca(s.root(), *s.pki, options.settings);
        zarn_test::FileServerOptions fo;
        fo.program = options.file_server;
        s.files = std::make_unique<zarn_test::FileServer>(s.root(), *s.pki, fo);
        s.files->start();
    }
    if (options.bus) {
        s.broker.reset(corvel_test::start_broker(s.root(), kMqttUser, kMqttPsw));
        local_mqtt_service();
    }
    return g_suite;
}

void suite_close()
{
    // The bus client's threads live until the process ends; the peers stop now.
    delete g_suite;
    g_suite = nullptr;
}

SuiteBox &suite() { return *g_suite; }

std::string slurp(const std::string &host_path)
{
    std::ifstream in(host_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string md5_hex(const std::string &bytes)
{
    char path[] = "/tmp/zarn-md5-XXXXXX";
    // zarn_md5_file_hex works on a path, so the bytes are written to a temporary file first. Any
    // failure gives "", and the file is unlinked once it exists.
    const int fd = mkstemp(path);
    if (fd < 0)
        return "";
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    std::string hex;
    if (!written || !zarn_md5_file_hex(path, hex))
        hex.clear();
    unlink(path);
    return hex;
}

} // namespace services_test
