// The cipher of the host's backup archives: OpenSSL's salted file format exactly as
// "openssl des3 -salt -pbkdf2 -k <pass>" writes it, so the command line opens what we write and
// we open what it writes. Done in-process so the pass phrase never reaches a command line or a
// log. Layout: "Salted__", 8 random salt bytes, then DES-EDE3-CBC cipher text with PKCS#7
// padding under the key (24 bytes) and IV (8 bytes) that PBKDF2-HMAC-SHA256 draws from the pass
// phrase and the salt in 10000 rounds (the command line's defaults).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// Receives the output of a stream, block by block; false stops the stream.
using zarn_des3_sink_t = std::function<bool(const void *data, size_t len)>;

// One encryption or decryption, fed piece by piece. Every call returns false once anything
// failed (a sink refusal, a cipher error, a wrong header); the stream then stays failed.
class zarn_des3_stream {
public:
    zarn_des3_stream();
    ~zarn_des3_stream();
    zarn_des3_stream(const zarn_des3_stream &) = delete;
    zarn_des3_stream &operator=(const zarn_des3_stream &) = delete;

    // Encryption writes the header (with a fresh salt) to the sink at once; decryption reads it
    // from the first 16 bytes fed.
    bool begin_encrypt(const std::string &pass, zarn_des3_sink_t sink);
    bool begin_decrypt(const std::string &pass, zarn_des3_sink_t sink);
    bool update(const void *data, size_t len);
    // Writes the last block. Decryption fails here on a wrong pass phrase or a cut text (the
    // padding does not check out) and on input shorter than the header.
    bool finish();

private:
    struct state;
    std::unique_ptr<state> s_;
};

// Whole files (host paths). The output is written in place; a failure removes it. 0 or -1.
int zarn_des3_encrypt_file(const std::string &in_path, const std::string &out_path, const std::string &pass);
int zarn_des3_decrypt_file(const std::string &in_path, const std::string &out_path, const std::string &pass);
