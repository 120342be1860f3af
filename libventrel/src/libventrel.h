/* The air scene library's interface for the scene scripts: plain C functions on NUL-terminated
 * texts. A text result points into a buffer of the library (or into the HTTPS reply buffers)
 * and stays valid until the next call of the same function from any thread: the caller copies
 * it when it needs it longer and never frees it. hostConfigInit comes first; before it, the
 * functions that need the settings give their failure results. No function ever raises. */
#ifndef LIBVENTREL_H
#define LIBVENTREL_H

#if defined(__GNUC__)
#define LIBVENTREL_API __attribute__((visibility("default")))
#else
#define LIBVENTREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Loads app.conf (waits up to about 300 s for it). */
LIBVENTREL_API void hostConfigInit(void);
/* Creates and connects the process's bus client; optional (the first mqttPub does it). */
LIBVENTREL_API void hostMqttInit(void);
/* Queues {"cid","i":0,"pack","t":"pack","tcid"} on pubTopic with pubMessage sealed under the
 * first 16 characters of key; sends nothing when the envelope cannot be made. */
LIBVENTREL_API void mqttPub(const char *pubTopic, const char *pubMessage, const char *tcid, const char *key);
/* JSON array [{"mac","mid"}...] of the devices of roomId ("0": every room), the host itself
 * left out; after a failure the previous result (empty before the first success). */
LIBVENTREL_API char *selectHostDevice(const char *roomId);
/* "host": the host random key; "air": the application key; "" otherwise. */
LIBVENTREL_API char *getAesKey(const char *keyType);
/* Base64 of the cipher text of data + "\n"; NULL for data over 30702 characters or a failure. */
LIBVENTREL_API char *ventoraAesEncrypt(const char *key, const char *data);
/* The plain text (with the sender's "\n"); the input itself when it does not decrypt. */
LIBVENTREL_API char *ventoraAesDecrypt(const char *key, const char *data);
/* POST of data (GET without) with the header line r_type and "Authorization: token"; the
 * reply, or NULL. */
LIBVENTREL_API char *http_post(const char *url, const char *data, const char *r_type, const char *token);
/* The access token of the cloud API, or NULL. */
LIBVENTREL_API char *get_token(const char *url);
/* Copies the Redis records of the devices of the JSON array vecMac that stand in roomId ("":
 * every room) into the room's device table and the whole-home table. */
LIBVENTREL_API void dataTransport(const char *vecMac, const char *roomId);
/* The device's own AES key from its Redis record; "" when there is none. */
LIBVENTREL_API char *getDeviceKey(const char *mac);

#ifdef __cplusplus
}
#endif

#endif
