// The air scene text cipher: AES-128-ECB with PKCS#7 padding carried as standard Base64, the
// encrypting side appending a line feed first (the host's packet cipher, shared from the
// runtime), with wrappers on NUL-terminated texts and the application key of the cloud bodies.
#pragma once

#include "zarn_aes.h"

#include <openssl/aes.h>

#include <string>

// The module's fixed key (the box's default key, setting "default_aes_key", filled in when the
// program or library is loaded) and an AES key schedule. Nothing encrypts with either; they stay
// inside the programs (the scene library exports its interface alone).
extern char userkey[17];
extern AES_KEY aes_key;

// The 16-character application key of the cloud bodies and air events (setting
// "ventora_app_key").
std::string keySeven();

// Base64 of the cipher text of text + "\n" under the first 16 characters of key (a shorter key
// is padded with NULs). On a failed encryption, the text with its line feed.
std::string airAesEncrypt(const char *key, const char *text);
// The plain text, with the sender's line feed; the input unchanged when it does not decrypt.
std::string airAesDecrypt(const char *key, const char *text);
