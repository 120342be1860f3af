// Payload cipher of the Opple gateway protocol: every "Payload" of "PayloadVersion" "3" is its
// text XORed with a repeating key and then standard Base64. Both directions use the same key.
#pragma once

#include <string>

// The key shared with the gateway: the setting "opple_payload_key" (default
// "plokmijnuhbygv7tfcrd", the gateway's built-in one).
std::string op_modify_key(void);

// Enciphers src_len bytes of src into dst as NUL-terminated Base64; 0, or -1 after a warning
// (missing argument, src_len below 1, dst_size not above src_len * 4 / 3 + 4).
int op_data_encrypt(const char *src, int src_len, char *dst, int dst_size);
// Deciphers the Base64 text src (src_len must be its length, else nothing is decoded) into dst,
// NUL-terminated at the decoded length; 0 whatever that length is, or -1 after a warning
// (missing argument, src_len below 1, dst_size not above src_len * 3 / 4).
int op_data_decrypt(const char *src, int src_len, char *dst, int dst_size);
