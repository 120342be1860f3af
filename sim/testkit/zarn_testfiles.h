// The simulated cloud's HTTPS file and platform server (sim/cloudfiles) for integration tests:
// started with a certificate of a test PKI on a fixed port inside the test's namespaces, its
// files, control file and platform store under the box root's var/cloud, killed on destruction.
#pragma once

#include "zarn_testbox.h"
#include "zarn_testpki.h"

#include <string>

namespace zarn_test {

struct FileServerOptions {
    std::string program;         // path of the zarn_sim_files program
    int port = 8443;
    std::string cert = "server"; // the PKI leaf the server presents
    std::string name = "files";  // log file var/<name>.log
};

class FileServer {
public:
    FileServer(const TempRoot &root, const TestPki &pki, FileServerOptions opt);
    ~FileServer();
    void start();
    void stop();
    std::string log() const;
    // A file served as /files/<name>.
    void put(const std::string &name, const std::string &bytes) const;
    // Replaces the control file (faults, platform answers, version answer).
    void control(const std::string &json) const;
    // Host path of the platform's store (uploads land there; downloads are served from it).
    std::string store() const;
    // https://localhost:<port><path>
    std::string url(const std::string &path) const;
    const FileServerOptions &options() const { return opt_; }

private:
    const TempRoot &root_;
    const TestPki &pki_;
    FileServerOptions opt_;
    Child proc_;
};

// Puts the PKI's CA into the box (/etc/zarn/ca.pem) and writes the box's settings file with
// "ca_file" naming it, plus the given extra members (a JSON object's inside, "" for none).
void box_trust_ca(const TempRoot &root, const TestPki &pki, const std::string &extra_settings = "");

} // namespace zarn_test
