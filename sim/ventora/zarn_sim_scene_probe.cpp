// A stand-in for the loader of a scene script: loads libventrel the way a script does (dlopen by
// path, every function looked up by its plain name), calls hostConfigInit as a script's first
// step, then one interface function as told, and prints its text result as "probe: <text>"
// ("probe: (null)" for none). A scene script of the box runs it for each library call it makes.
//
//   zarn_sim_scene_probe [--lib PATH] [--linger MS] [--bus] COMMAND ARGS...
//     pub TOPIC MESSAGE TCID KEY     mqttPub; KEY is host, air, device:<mac> or text:<key>
//     devices ROOM                   selectHostDevice
//     key TYPE                       getAesKey
//     devkey MAC                     getDeviceKey
//     sync MACS ROOM                 dataTransport (MACS a JSON array)
//     encrypt KEY TEXT, decrypt KEY TEXT   ventoraAesEncrypt, ventoraAesDecrypt
//     token URL                      get_token
//     post URL DATA HEADER TOKEN     http_post
//
// --bus connects the library's bus client first (hostMqttInit), as a script may before its
// first publish. The library sends from a thread of its own: after a pub the probe stays --linger ms (3000)
// so the message leaves before the process ends. PATH defaults to /usr/lib/libventrel.so under
// the box root ($ZARN_ROOT).
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Library {
    explicit Library(const std::string &path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Library()
    {
        if (handle != nullptr)
            dlclose(handle);
    }
    template <typename Fn>
    Fn find(const char *name) const
    {
        return reinterpret_cast<Fn>(dlsym(handle, name));
    }
    void *handle;
};

using VoidFn = void (*)();
using Text1 = char *(*)(const char *);
using Text2 = char *(*)(const char *, const char *);
using Text4 = char *(*)(const char *, const char *, const char *, const char *);
using PubFn = void (*)(const char *, const char *, const char *, const char *);
using SyncFn = void (*)(const char *, const char *);

int usage()
{
    fputs("usage: zarn_sim_scene_probe [--lib PATH] [--linger MS] [--bus] COMMAND ARGS...\n"
          "  pub TOPIC MESSAGE TCID KEY      mqttPub; KEY is host, air, device:<mac> or text:<key>\n"
          "  devices ROOM                    selectHostDevice (ROOM 0: every room)\n"
          "  key TYPE                        getAesKey (TYPE host or air)\n"
          "  devkey MAC                      getDeviceKey\n"
          "  sync MACS ROOM                  dataTransport (MACS a JSON array of device MACs)\n"
          "  encrypt KEY TEXT                ventoraAesEncrypt\n"
          "  decrypt KEY TEXT                ventoraAesDecrypt\n"
          "  token URL                       get_token\n"
          "  post URL DATA HEADER TOKEN      http_post\n"
          "  --lib PATH     the library (default /usr/lib/libventrel.so under $ZARN_ROOT)\n"
          "  --linger MS    after a pub, stay MS (3000) so the library's thread sends it\n"
          "  --bus          connect the library's bus client first (hostMqttInit)\n",
          stderr);
    return 2;
}

void print(const char *text)
{
    printf("probe: %s\n", text ? text : "(null)");
    fflush(stdout);
}

// The key a KEY argument names, through the library (host, air, device:<mac>) or as given.
std::string keyOf(const Library &lib, const std::string &spec)
{
    if (spec == "host" || spec == "air")
        return lib.find<Text1>("getAesKey")(spec.c_str());
    if (spec.rfind("device:", 0) == 0)
        return lib.find<Text1>("getDeviceKey")(spec.substr(7).c_str());
    if (spec.rfind("text:", 0) == 0)
        return spec.substr(5);
    return spec;
}

} // namespace

int main(int argc, char **argv)
{
    const char *root = getenv("ZARN_ROOT");
    std::string path = std::string(root ? root : "") + "/usr/lib/libventrel.so";
    long lingerMs = 3000;
    bool bus = false;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--bus") == 0)
            bus = true;
        else if (i + 1 < argc && strcmp(argv[i], "--lib") == 0)
            path = argv[++i];
        else if (i + 1 < argc && strcmp(argv[i], "--linger") == 0)
            lingerMs = atol(argv[++i]);
        else
            return usage();
    }
    if (i >= argc)
        return usage();
    const std::string command = argv[i];
    const std::vector<std::string> args(argv + i + 1, argv + argc);

    Library lib(path);
    if (lib.handle == nullptr) {
        fprintf(stderr, "probe: cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    lib.find<VoidFn>("hostConfigInit")();
    if (bus)
        lib.find<VoidFn>("hostMqttInit")();

    if (command == "pub" && args.size() == 4) {
        const std::string key = keyOf(lib, args[3]);
        lib.find<PubFn>("mqttPub")(args[0].c_str(), args[1].c_str(), args[2].c_str(), key.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
        print("sent");
    } else if (command == "devices" && args.size() == 1) {
        print(lib.find<Text1>("selectHostDevice")(args[0].c_str()));
    } else if (command == "key" && args.size() == 1) {
        print(lib.find<Text1>("getAesKey")(args[0].c_str()));
    } else if (command == "devkey" && args.size() == 1) {
        print(lib.find<Text1>("getDeviceKey")(args[0].c_str()));
    } else if (command == "sync" && args.size() == 2) {
        lib.find<SyncFn>("dataTransport")(args[0].c_str(), args[1].c_str());
        print("synced");
    } else if ((command == "encrypt" || command == "decrypt") && args.size() == 2) {
        const std::string key = keyOf(lib, args[0]);
        print(lib.find<Text2>(command == "encrypt" ? "ventoraAesEncrypt" : "ventoraAesDecrypt")(key.c_str(),
                                                                                                 args[1].c_str()));
    } else if (command == "token" && args.size() == 1) {
        print(lib.find<Text1>("get_token")(args[0].c_str()));
    } else if (command == "post" && args.size() == 4) {
        print(lib.find<Text4>("http_post")(args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str()));
    } else {
        return usage();
    }
    return 0;
}
