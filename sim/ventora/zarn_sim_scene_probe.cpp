// A stand-in for the loader of a scene script: loads libventrel the way a script does (dlopen by
// path, every function looked up by its plain name), calls hostConfigInit as a script's first
// step, then one interface function as told, and prints its text result as "probe: <text>"
// ("probe: (null)" for none, "probe: (empty)" for an empty text; both are the functions' failure
// results, and the probe then ends with status 1). A scene script of the box runs it for each
// library call it makes.
//
// mqttPub and dataTransport return nothing: the library tells what they did only in its log
// lines on standard output. For those two the probe reads the lines the call prints (and passes
// them on): a pub is "sent" once the library has said it queued the message, else "not sent"; a
// sync is "synced (N written)" when the library wrote N devices and logged no error, "failed (N
// errors logged)" when it logged errors, and "nothing synced" when it wrote nothing and logged no
// error (no asked device in the room, or MACS not a JSON array). Every outcome but "sent" and
// "synced" ends with status 1.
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
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
          "  --bus          connect the library's bus client first (hostMqttInit)\n"
          "Prints the result as \"probe: ...\"; ends with status 1 when the call failed.\n",
          stderr);
    return 2;
}

void print(const char *text)
{
    printf("probe: %s\n", text);
    fflush(stdout);
}

// Prints a text result; 0 for a text, 1 for the failure results (none, or an empty text).
int printResult(const char *text)
{
    print(text == nullptr ? "(null)" : text[0] == '\0' ? "(empty)" : text);
    return text == nullptr || text[0] == '\0' ? 1 : 0;
}

// Runs call with standard output going to a memory file, then passes on the lines it printed
// and returns them. The library writes its log lines straight to descriptor 1, some with an
// empty line after them (the cipher's failure lines): those empty lines are left out, so the
// library's lines stand together above the probe's own. A probe that cannot read them could
// not judge the call, so it ends before making it.
std::string captured(const std::function<void()> &call)
{
    fflush(stdout);
    const int file = memfd_create("probe-output", MFD_CLOEXEC);
    const int saved = file < 0 ? -1 : dup(STDOUT_FILENO);
    if (saved < 0 || dup2(file, STDOUT_FILENO) < 0) {
        perror("probe: cannot read the library's lines");
        exit(1);
    }
    call();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(file, buf, sizeof buf, at)) > 0; at += n)
        out.append(buf, static_cast<size_t>(n));
    close(file);
    std::string lines;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(at, end - at, "\n") != 0 && out.compare(at, end - at, "\r\n") != 0)
            lines.append(out, at, end - at);
        at = end;
    }
    fwrite(lines.data(), 1, lines.size(), stdout);
    fflush(stdout);
    return lines;
}

// A call with a text result, its library's lines passed on as captured() does.
char *textCall(const std::function<char *()> &call)
{
    char *text = nullptr;
    captured([&] { text = call(); });
    return text;
}

// Lines of text that begin with prefix and hold part.
int countLines(const std::string &text, const char *prefix, const char *part)
{
    int n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos)
            ++n;
        at = end + 1;
    }
    return n;
}

// The outcome of a sync from the library's lines.
int syncResult(const std::string &lines)
{
    const int errors = countLines(lines, "[ERROR]", "");
    const int written = countLines(lines, "[INFO]", "operate device info mac ");
    if (errors > 0) {
        print(("failed (" + std::to_string(errors) + " errors logged)").c_str());
        return 1;
    }
    if (written == 0) {
        print("nothing synced");
        return 1;
    }
    print(("synced (" + std::to_string(written) + " written)").c_str());
    return 0;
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
        const std::string lines = captured(
            [&] { lib.find<PubFn>("mqttPub")(args[0].c_str(), args[1].c_str(), args[2].c_str(), key.c_str()); });
        if (countLines(lines, "[INFO]", "推送mqtt消息成功") == 0) {
            print("not sent");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
        print("sent");
        return 0;
    }
    if (command == "sync" && args.size() == 2) {
        return syncResult(captured([&] { lib.find<SyncFn>("dataTransport")(args[0].c_str(), args[1].c_str()); }));
    }
    if (command == "devices" && args.size() == 1)
        return printResult(textCall([&] { return lib.find<Text1>("selectHostDevice")(args[0].c_str()); }));
    if (command == "key" && args.size() == 1)
        return printResult(textCall([&] { return lib.find<Text1>("getAesKey")(args[0].c_str()); }));
    if (command == "devkey" && args.size() == 1)
        return printResult(textCall([&] { return lib.find<Text1>("getDeviceKey")(args[0].c_str()); }));
    if (command == "encrypt" && args.size() == 2) {
        return printResult(textCall(
            [&] { return lib.find<Text2>("ventoraAesEncrypt")(keyOf(lib, args[0]).c_str(), args[1].c_str()); }));
    }
    if (command == "decrypt" && args.size() == 2) {
        // The plain text comes back with the line end the sealing side put after it: the
        // probe's line ends once, whatever the result.
        const char *text = textCall(
            [&] { return lib.find<Text2>("ventoraAesDecrypt")(keyOf(lib, args[0]).c_str(), args[1].c_str()); });
        if (text == nullptr || text[0] == '\0')
            return printResult(text);
        std::string shown = text;
        while (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        print(shown.c_str());
        return 0;
    }
    if (command == "token" && args.size() == 1)
        return printResult(textCall([&] { return lib.find<Text1>("get_token")(args[0].c_str()); }));
    if (command == "post" && args.size() == 4) {
        return printResult(textCall([&] {
            return lib.find<Text4>("http_post")(args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str());
        }));
    }
    return usage();
}
