/*
 * Builds a throwaway PKI with the openssl command line: the constructor makes a private /tmp
 * folder and a self-signed CA there, then leaf adds key and certificate pairs, either signed by
 * that CA or self-signed. Every openssl call goes through run, which reports failures. ok() tells
 * whether the CA exists, so check it before calling leaf. The destructor deletes the folder.
 */
#include "zarn_testpki.h"

#include "zarn_testkit.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace zarn_test {

namespace {

// Shared key options for each openssl req: a fresh P-256 key, unencrypted (-nodes), with blanks at
// both ends to splice between arguments.
const char kEcKey[] = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";

} // namespace

TestPki::TestPki()
{
    char tmpl[] = "/tmp/zarn-pki-XXXXXX";
    // On failure dir_ stays empty, ok_ stays false, and the destructor removes nothing.
    if (mkdtemp(tmpl) == nullptr)
        return;
    dir_ = tmpl;
    ok_ = run(std::string("openssl req -x509") + kEcKey + "-keyout " + dir_ + "/ca.key -out " + dir_ +
              "/ca.pem -days 2 -subj '/CN=zarn test CA'");
}

TestPki::~TestPki()
{
    if (dir_.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool TestPki::run(const std::string &command) const
{
    int status = -1;
    // Stderr is merged in so a failing command's diagnostics are printed with it.
    std::string out = sh(command + " 2>&1", &status);
    if (status != 0)
        fprintf(stderr, "%s\n%s\n", command.c_str(), out.c_str());
    return status == 0;
}

bool TestPki::leaf(const std::string &name, const std::string &san, bool self_signed)
{
    const std::string base = dir_ + "/" + name;
    // The .ext file feeds the SAN to the CA-signed path through -extfile; the self-signed path
    // uses -addext instead.
    if (!run("printf 'subjectAltName=" + san + "\\n' > " + base + ".ext"))
        return false;
    if (self_signed)
        return run(std::string("openssl req -x509") + kEcKey + "-keyout " + base + ".key -out " + base +
                   ".pem -days 2 -subj '/CN=" + name + "' -addext 'subjectAltName=" + san + "'");
    // The && chain signs only once the key and CSR were made.
    return run(std::string("openssl req") + kEcKey + "-keyout " + base + ".key -out " + base + ".csr -subj '/CN=" +
               name + "'") &&
           run("openssl x509 -req -in " + base + ".csr -CA " + dir_ + "/ca.pem -CAkey " + dir_ +
               "/ca.key -CAcreateserial -days 2 -out " + base + ".pem -extfile " + base + ".ext");
}

} // namespace zarn_test
