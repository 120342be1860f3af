// Packet cipher: the inner JSON of every pack envelope travels as standard Base64 of its
// AES-128-ECB/PKCS#7 cipher text, with a "\n" appended before encryption. The in-place C forms
// serve the host and both bridges (their variant differs in unpadding and log texts only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Which key protects a packet.
typedef enum {
    AES_KEY_TYPE_RANDOM = 0,  // host random key, or a known sub-device's own key
    AES_KEY_TYPE_DEFAULT = 1, // the fixed default key of the product
    AES_KEY_TYPE_NONE = 2,    // plain text, sent as "i" 0
} aes_key_t;

// Which program's cipher behaviour applies.
//  HOST:   strict PKCS#7 check on decryption; debug lines; "outLen is %d\n" printed on every
//          encryption.
//  BRIDGE: decryption accepts any last byte p <= 16 and strips p bytes; the bridges' log texts.
// Both produce the same cipher text.
typedef enum {
    ZARN_AES_HOST = 0,
    ZARN_AES_BRIDGE = 1,
} zarn_aes_variant_t;

// Process-wide variant used by every function below that does not take one; set once at start.
void zarn_aes_set_variant(zarn_aes_variant_t variant);
zarn_aes_variant_t zarn_aes_get_variant(void);

// Progress prints of the air scene library: with them on, zarn_aes_encrypt, zarn_aes_decrypt and
// Base64Decode also print the lengths and the Base64 texts they handle to standard output,
// whatever the log level (never a key or a plain text). Off unless a program turns them on.
void zarn_aes_set_progress_prints(bool on);

// Replaces the NUL-terminated text in its buffer by the Base64 of the cipher text of text + "\n"
// and sets *out_length to its length; 0, or -1 (out_length untouched; the text then holds its
// appended newline). key points to 16 bytes. The buffer must hold 4 × ceil(C / 3) + 1 bytes where
// C = 16 × ((L + 1) / 16 + 1) for a text of L characters; (L + 64) × 2 is always enough.
int zarn_aes_encrypt(const char *key, char *text, uint64_t *out_length);
int zarn_aes_encrypt_ex(zarn_aes_variant_t variant, const char *key, char *text,
                        uint64_t *out_length);

// Replaces the NUL-terminated Base64 text by its plain text (which keeps the sender's "\n"),
// NUL-terminated and cleared over the old length, and sets *out_length to the plain length up
// to its first NUL; 0, or -1 with the buffer and out_length untouched. An empty plain text is a
// failure. Writes nothing beyond the text's own NUL.
int zarn_aes_decrypt(const char *key, char *text, uint64_t *out_length);
int zarn_aes_decrypt_ex(zarn_aes_variant_t variant, const char *key, char *text,
                        uint64_t *out_length);

// The same two operations on owned strings (no caller-sized buffer). Encryption appends the
// "\n"; the decrypted text keeps it. The text to decrypt ends at its first NUL, as in place.
std::optional<std::string> zarn_aes_encrypt_str(const char *key16, std::string_view text);
std::optional<std::string> zarn_aes_encrypt_str(zarn_aes_variant_t variant, const char *key16,
                                                std::string_view text);
std::optional<std::string> zarn_aes_decrypt_str(const char *key16, std::string_view text);
std::optional<std::string> zarn_aes_decrypt_str(zarn_aes_variant_t variant, const char *key16,
                                                std::string_view text);

// AES-128-ECB with PKCS#7 padding in place; the output is followed by a NUL. Encryption needs
// room for length + 17 bytes and returns the cipher length; decryption fails below 16 bytes or
// on bad padding and returns the plain length. -1 on failure.
int evp_aes_128_ecb_pck7_encrypt(const char *key, unsigned char *data, int length);
int evp_aes_128_ecb_pck7_decrypt(const char *key, unsigned char *data, int length);
// The same with the failure lines of the current variant; encryption prints "outLen is %d\n"
// on the host. Decryption unpads as the current variant does.
int aes_ecb_paks7_encrypt(unsigned char *data, int length, const char *key);
int aes_ecb_paks7_decrypt(unsigned char *data, int length, const char *key);
// Raw ECB over the length / 16 whole blocks in place (bytes after them are left as they are);
// 0, or -1 when length is below 16.
int secur_aes_128_ecb_encrypt(const char *key, unsigned char *data, size_t length);
int secur_aes_128_ecb_decrypt(const char *key, unsigned char *data, size_t length);

// Standard Base64 ("=" padding, no line breaks) of input_length bytes, NUL-terminated; returns
// the text length, 4 × ceil(n / 3). output must hold that plus 1 byte.
int Base64Encode(const unsigned char *input, char *output, int input_length);
// Decodes text (text_length must equal strlen(text), else 0). Characters outside the 64 decode
// as "A"; only whole groups of four count, and the "=" padding is read from the last group. The
// decoded bytes are followed by a NUL; returns their number (0: nothing decoded). Never writes
// more than min(text_length, 3 × (text_length / 4) + 1) bytes of output.
int Base64Decode(const char *text, unsigned char *output, int text_length);
// The same coders with the length before the output.
int zarn_hex_base64_encode(const unsigned char *input, int length, char *output);
int zarn_hex_base64_decode(const char *text, int length, unsigned char *output);

inline int Base64Encode(const char *input, char *output, int input_length)
{
    return Base64Encode(reinterpret_cast<const unsigned char *>(input), output, input_length);
}
inline int Base64Decode(const char *text, char *output, int text_length)
{
    return Base64Decode(text, reinterpret_cast<unsigned char *>(output), text_length);
}
