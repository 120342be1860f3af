// Feeds arbitrary archives to the member rules of what lands in the plug-in folder: a model's
// plug-in pack (its lib<mid>.so and nothing else), the host's bundle of parts (each part staged
// and checked before any is installed; a targeted build takes every part without version tests)
// and the device configuration package found at start-up (no member named like a file the host
// keeps). The archives are made from member lists (fuzz_archive.h), or are the input's bytes as
// they stand.
//
// Whatever the archive: nothing lands outside the box root and no link lands anywhere; the files
// the host keeps in its data folder (parameter file, host-id file, stores) stay as they were; the
// plug-in folder holds only plain files, and after a model's pack only that model's plug-in; the
// plug-in table stays a JSON object; no staging folder of a bundle's parts is left behind.
//
// The first byte: the install (bits 0-1: a model's pack, the bundle, the bundle of a targeted
// build, the configuration package), the archive's compression (bit 2: gzip, or a plain tar) and
// its source (bit 3: the rest as the archive's bytes, else a member list).
#include "core/zarn_mid_config.h"
#include "fuzz_archive.h"
#include "fuzz_common.h"
#include "services/zarn_so.h"

#include "zarn_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using fuzz_common::read_file;
using fuzz_common::write_file;

namespace {

std::string g_root;
const char *const kKept[] = {"zarn_params.json", "MACFile.config", "fastcon_info.db", "appendonly.aof"};
constexpr char kTable[] = R"({"30001":{"ver":"1.0.0"},"70601":{"ver":"2.0.0","specialVer":"3"}})";

std::string at(const std::string &rel) { return g_root + rel; }

} // namespace

// An installation ends with the disks flushed (sync(2), and the "sync" command): here that would
// flush the machine's disks for every input, so the call does nothing and the command is
// /bin/true, ahead of the recording stand-ins.
extern "C" void sync(void) noexcept {}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_common::quiet();
    fuzz_common::stand_ins();
    g_root = fuzz_common::box_root("fuzz_pack_members", "/data/taldero/data/lib");
    fs::create_directories(g_root + "/bin");
    fs::create_symlink("/bin/true", g_root + "/bin/sync");
    setenv("PATH", (g_root + "/bin:" + getenv("PATH")).c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t install = data[0] & 3;
    const bool gz = (data[0] & 4) != 0;
    const std::string archive = fuzz_archive::of_input(data + 1, size - 1, (data[0] & 8) != 0, gz);

    // Every input finds the box as one with a plug-in table, a model's plug-in and the files the
    // host keeps.
    std::error_code ec;
    fs::remove_all(at("/data"), ec);
    fs::remove_all(at("/var"), ec);
    for (const char *kept : kKept)
        write_file(at("/data/taldero/data/") + kept, std::string("kept ") + kept);
    write_file(at("/data/taldero/data/so_config.json"), kTable);
    write_file(at("/data/taldero/data/mid_config.json"), R"({"30001":{"type_value":3}})");
    write_file(at("/data/taldero/data/lib/lib70601.so"), "plug-in 70601");
    zarn_so_reset();
    zarn_so_config_load();

    if (install == 3) {
        write_file(at("/data/taldero/taldero_config_V1.0.2.tar.gz"), archive);
        zarn_subdev_config_upgrade_from_package();
    } else {
        const std::string pack = install == 0 ? "/data/taldero/data/so_file/temp/30001.tar.gz"
                                              : "/data/taldero/data/so_file/temp/70501.tar.gz";
        write_file(at(pack), archive);
        so_pack_install(pack.c_str(), install == 0 ? "30001" : "70501", install == 2 ? "7" : "");
    }

    for (const char *kept : kKept)
        if (read_file(at("/data/taldero/data/") + kept) != std::string("kept ") + kept)
            abort();
    for (const auto &e : fs::directory_iterator(g_root, ec)) {
        const std::string name = e.path().filename().string();
        if (name != "data" && name != "var" && name != "bin")
            abort();
    }
    for (const auto &e : fs::recursive_directory_iterator(at("/data"), ec)) {
        if (e.is_symlink())
            abort();
        // A bundle's parts are staged in folders beside them ("<part>.stage"; the bundle's own
        // members are plain files) and swept after the call, installed or not.
        if (install == 1 || install == 2) {
            const std::string name = e.path().filename().string();
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".stage") == 0 && e.is_directory() &&
                e.path().parent_path().filename() == "70501")
                abort();
        }
    }
    if (install != 3) {
        static const std::regex plugin("lib[0-9]{1,15}\\.so");
        for (const auto &e : fs::directory_iterator(at("/data/taldero/data/lib"), ec)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || !std::regex_match(name, plugin) ||
                (install == 0 && name != "lib30001.so" && name != "lib70601.so"))
                abort();
        }
        zarn_json_ptr table(cJSON_Parse(read_file(at("/data/taldero/data/so_config.json")).c_str()));
        if (!cJSON_IsObject(table.get()))
            abort();
    }
    return 0;
}
