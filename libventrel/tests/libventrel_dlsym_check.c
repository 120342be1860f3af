/* Loads the library as a scene script does and looks up every name of its interface; names of
 * the code built into it must stay out of reach. Then, before and after hostConfigInit, calls
 * the functions whose failure results do not need a peer, and prints what they gave, one
 * "name: result" line each, for the test that runs it. Exit 0 when every name was found and
 * none of the hidden ones. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

typedef void (*void_fn)(void);
typedef char *(*text1_fn)(const char *);
typedef char *(*text2_fn)(const char *, const char *);
typedef void (*pub_fn)(const char *, const char *, const char *, const char *);
typedef void (*sync_fn)(const char *, const char *);

static const char *const exported[] = {
    "hostConfigInit",    "hostMqttInit",      "mqttPub",   "selectHostDevice", "getAesKey",    "ventoraAesEncrypt",
    "ventoraAesDecrypt", "http_post",         "get_token", "dataTransport",    "getDeviceKey",
};

/* Plain and mangled names of the utility layer, the runtime and the library's own globals. */
static const char *const hidden[] = {
    "https_service_upload", "get_air_token",         "response",          "response_token",
    "timeout",              "httpsStatus",           "tokenStatus",       "userkey",
    "aes_key",              "zarn_aes_encrypt",      "zarn_aes_decrypt",  "Base64Encode",
    "Base64Decode",         "evp_aes_128_ecb_pck7_encrypt", "myLogger",   "mylogger",
    "hostMqttClientPtr",    "_Z14hostConfigWaitv",   "_Z11getMyConfigv",  "_Z10getHostMacB5cxx11v",
    "_Z8keySevenB5cxx11v",  "_Z10unZipFilesv",       "_Z11InitVentorav",  "_Z20generateRandomStringB5cxx11i",
    "_Z17libraryMqttClientv", "encryptAns",          "hostDevice",        "aesKey",
};

static void show(const char *name, const char *text)
{
    printf("%s: %s\n", name, text ? text : "(null)");
    fflush(stdout);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    int faults = 0;
    for (size_t i = 0; i < sizeof exported / sizeof exported[0]; ++i)
        if (dlsym(lib, exported[i]) == NULL) {
            printf("missing: %s\n", exported[i]);
            ++faults;
        }
    for (size_t i = 0; i < sizeof hidden / sizeof hidden[0]; ++i)
        if (dlsym(lib, hidden[i]) != NULL) {
            printf("reachable: %s\n", hidden[i]);
            ++faults;
        }
    if (faults != 0)
        return 1;

    text1_fn getAesKey = (text1_fn)dlsym(lib, "getAesKey");
    text1_fn selectHostDevice = (text1_fn)dlsym(lib, "selectHostDevice");
    text1_fn getDeviceKey = (text1_fn)dlsym(lib, "getDeviceKey");
    text2_fn encrypt = (text2_fn)dlsym(lib, "ventoraAesEncrypt");
    text2_fn decrypt = (text2_fn)dlsym(lib, "ventoraAesDecrypt");
    pub_fn mqttPub = (pub_fn)dlsym(lib, "mqttPub");
    sync_fn dataTransport = (sync_fn)dlsym(lib, "dataTransport");

    /* Before the settings: failure results, and the process goes on. */
    show("before air", getAesKey("air"));
    show("before host", getAesKey("host"));
    show("before devices", selectHostDevice("1"));
    show("before devkey", getDeviceKey("a4c1380a0b01"));
    dataTransport("[\"a4c1380a0b01\"]", "1");
    show("before sync", "returned");
    mqttPub("/scene/probe", "abc", "dev01", "0123456789abcdef");
    show("before pub", "returned");
    char sealed[64];
    snprintf(sealed, sizeof sealed, "%s", encrypt("0123456789abcdef", "abc"));
    show("sealed", sealed);
    show("opened", decrypt("0123456789abcdef", sealed));

    ((void_fn)dlsym(lib, "hostConfigInit"))();
    show("after host", getAesKey("host"));
    return 0;
}
