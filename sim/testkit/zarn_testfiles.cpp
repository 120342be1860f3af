/*
 * Runs the simulated cloud's file server as a child process. The constructor makes the
 * served-files and platform-store folders under the box root. start launches the program with the
 * PKI leaf's certificate and key, those folders and the control file, then blocks until its port
 * opens. The destructor kills it. box_trust_ca points the box's settings file at the test CA.
 */
#include "zarn_testfiles.h"

#include "zarn_settings.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zarn_test {

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

FileServer::FileServer(const TempRoot &root, const TestPki &pki, FileServerOptions opt)
    : root_(root), pki_(pki), opt_(std::move(opt))
{
    fs::create_directories(root_.at("/var/cloud/files"));
    fs::create_directories(root_.at("/var/cloud/platform"));
}

FileServer::~FileServer() { proc_.kill_now(); }

void FileServer::start()
{
    // A second start while the child still runs does nothing, so the port is never bound twice.
    if (proc_.running())
        return;
    proc_ = Child({opt_.program, "--port", std::to_string(opt_.port), "--cert", pki_.cert(opt_.cert), "--key",
                   pki_.key(opt_.cert), "--dir", root_.at("/var/cloud/files"), "--control",
                   root_.at("/var/cloud/control.json"), "--store", store()},
                  root_.at("/var/" + opt_.name + ".log"));
    // Returning only once the port accepts connections lets a test talk to the server right after
    // start; a server that never binds becomes an exception naming its log.
    if (!wait_port(opt_.port))
        throw std::runtime_error("the file server did not open its port; see " + root_.at("/var/" + opt_.name + ".log"));
}

void FileServer::stop() { proc_.stop(); }

std::string FileServer::log() const { return root_.read("/var/" + opt_.name + ".log"); }

void FileServer::put(const std::string &name, const std::string &bytes) const
{
    // The name is taken as a path below the served folder, so "a/b.bin" lands in a subfolder that
    // write creates.
    root_.write("/var/cloud/files/" + name, bytes);
}

void FileServer::control(const std::string &json) const { root_.write("/var/cloud/control.json", json); }

std::string FileServer::store() const { return root_.at("/var/cloud/platform"); }

std::string FileServer::url(const std::string &path) const
{
    return "https://localhost:" + std::to_string(opt_.port) + path;
}

void box_trust_ca(const TempRoot &root, const TestPki &pki, const std::string &extra_settings)
{
    root.write("/etc/zarn/ca.pem", slurp(pki.ca()));
    // With extra_settings "\"x\": 1" the file reads {"ca_file": "/etc/zarn/ca.pem", "x": 1}; with
    // "" only ca_file is written.
    root.write("/etc/zarn/settings.json", "{\"ca_file\": \"/etc/zarn/ca.pem\"" +
                                              (extra_settings.empty() ? std::string() : ", " + extra_settings) + "}");
    // Reloaded after the write so this process's settings follow the new file.
    zarn_settings_reload();
}

} // namespace zarn_test
