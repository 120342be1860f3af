/*
 * Encrypts and decrypts OpenSSL's salted DES-EDE3 format as a stream, through a private state that
 * holds the cipher context, the sink and the pass phrase until the cipher is keyed. Encryption
 * keys at once with a fresh salt and writes the header. Decryption collects the 16 header bytes
 * over as many update calls as needed, checks the magic and only then keys. Every piece goes
 * through one fixed output buffer to the sink. Calls must run begin, update any number of times,
 * then finish, and the first failure sticks.
 */
#include "zarn_des3.h"

#include "zarn_fileio.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char kMagic[] = "Salted__";
constexpr size_t kMagicLen = 8;
constexpr size_t kSaltLen = 8;
constexpr size_t kHeaderLen = kMagicLen + kSaltLen;
constexpr int kKeyLen = 24;
constexpr int kIvLen = 8;
constexpr int kRounds = 10000;

struct ctx_deleter {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

} // namespace

struct zarn_des3_stream::state {
    std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter> ctx;
    zarn_des3_sink_t sink;
    std::string pass;
    bool encrypt = true;
    bool started = false; // the cipher is keyed
    bool failed = false;
    std::string header;   // decryption: the header bytes seen so far
    // Room for one 16384-byte piece plus the bytes of a block the cipher held back from an earlier
    // call.
    unsigned char out[16384 + 16];

    // PBKDF2 yields 32 bytes: the first 24 are the key and the last 8 the IV. The pass phrase is
    // wiped whether keying succeeds or not, so a stream cannot be keyed twice.
    bool key(const unsigned char *salt)
    {
        unsigned char material[kKeyLen + kIvLen];
        const bool ok =
            PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, kSaltLen, kRounds, EVP_sha256(),
                              sizeof material, material) == 1 &&
            EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, material, material + kKeyLen, encrypt ? 1 : 0) ==
                1;
        OPENSSL_cleanse(material, sizeof material);
        OPENSSL_cleanse(pass.data(), pass.size());
        pass.clear();
        started = ok;
        return ok;
    }

    bool feed(const unsigned char *data, size_t len)
    {
        while (len > 0) {
            // Pieces are capped at 16384 bytes so the output never outruns the out buffer; a
            // 40000-byte call runs as 16384, 16384 and 7232.
            const int piece = static_cast<int>(len > 16384 ? 16384 : len);
            int n = 0;
            if (EVP_CipherUpdate(ctx.get(), out, &n, data, piece) != 1 || (n > 0 && !sink(out, static_cast<size_t>(n))))
                return false;
            data += piece;
            len -= static_cast<size_t>(piece);
        }
        return true;
    }
};

zarn_des3_stream::zarn_des3_stream() : s_(std::make_unique<state>()) { s_->ctx.reset(EVP_CIPHER_CTX_new()); }

zarn_des3_stream::~zarn_des3_stream()
{
    // Wipes a pass phrase that was never used, for example when decryption got fewer than 16
    // bytes.
    OPENSSL_cleanse(s_->pass.data(), s_->pass.size());
}

bool zarn_des3_stream::begin_encrypt(const std::string &pass, zarn_des3_sink_t sink)
{
    s_->encrypt = true;
    s_->sink = std::move(sink);
    s_->pass = pass;
    unsigned char header[kHeaderLen];
    memcpy(header, kMagic, kMagicLen);
    s_->failed = !s_->ctx || RAND_bytes(header + kMagicLen, kSaltLen) != 1 || !s_->key(header + kMagicLen) ||
                 !s_->sink(header, sizeof header);
    return !s_->failed;
}

bool zarn_des3_stream::begin_decrypt(const std::string &pass, zarn_des3_sink_t sink)
{
    s_->encrypt = false;
    s_->sink = std::move(sink);
    s_->pass = pass;
    s_->failed = !s_->ctx;
    return !s_->failed;
}

bool zarn_des3_stream::update(const void *data, size_t len)
{
    if (s_->failed)
        return false;
    const auto *p = static_cast<const unsigned char *>(data);
    if (!s_->started) {
        // Decryption: the header comes first, perhaps split over several calls.
        const size_t take = std::min(len, kHeaderLen - s_->header.size());
        s_->header.append(reinterpret_cast<const char *>(p), take);
        p += take;
        len -= take;
        if (s_->header.size() < kHeaderLen)
            return true;
        if (memcmp(s_->header.data(), kMagic, kMagicLen) != 0 ||
            !s_->key(reinterpret_cast<const unsigned char *>(s_->header.data()) + kMagicLen)) {
            s_->failed = true;
            return false;
        }
    }
    s_->failed = !s_->feed(p, len);
    return !s_->failed;
}

bool zarn_des3_stream::finish()
{
    // A decryption that never saw a full header reaches here unkeyed and fails.
    if (s_->failed || !s_->started) {
        s_->failed = true;
        return false;
    }
    int n = 0;
    s_->failed = EVP_CipherFinal_ex(s_->ctx.get(), s_->out, &n) != 1 || (n > 0 && !s_->sink(s_->out, static_cast<size_t>(n)));
    return !s_->failed;
}

namespace {

int crypt_file(bool encrypt, const std::string &in_path, const std::string &out_path, const std::string &pass)
{
    zarn_fd in(open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return -1;
    // Mode 0600 and O_TRUNC: a new or emptied file that only the owner can read.
    zarn_fd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return -1;
    zarn_des3_stream stream;
    auto sink = [&out](const void *data, size_t len) { return zarn_write_all(out.get(), data, len); };
    bool ok = encrypt ? stream.begin_encrypt(pass, sink) : stream.begin_decrypt(pass, sink);
    char buf[65536];
    ssize_t n = 0;
    while (ok && (n = read(in.get(), buf, sizeof buf)) > 0)
        ok = stream.update(buf, static_cast<size_t>(n));
    // n == 0 means the input ended at end of file; a read error (-1) fails the whole run even if
    // every piece went through.
    ok = ok && n == 0 && stream.finish() && out.close();
    if (!ok)
        unlink(out_path.c_str());
    return ok ? 0 : -1;
}

} // namespace

int zarn_des3_encrypt_file(const std::string &in_path, const std::string &out_path, const std::string &pass)
{
    return crypt_file(true, in_path, out_path, pass);
}

int zarn_des3_decrypt_file(const std::string &in_path, const std::string &out_path, const std::string &pass)
{
    return crypt_file(false, in_path, out_path, pass);
}
