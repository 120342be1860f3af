// Feeds arbitrary bytes to the per-model settings: the piecewise reader of a settings file, which
// must give back exactly what the file holds (whatever its size against the 100-byte pieces, NUL
// bytes included), and mid_config.json itself, loaded, reloaded and refreshed as the plug-in
// updates and the start-up do. A load that parses holds the file's tree; a reload of text that
// does not parse keeps the tree a reader already holds. The first byte picks the reader; the rest
// is the file. The file lives under a private box root.
#include "core/zarn_mid_config.h"
#include "fuzz_common.h"

#include "zarn_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_file;

// The tree as the loader holds it, printed; "" for none.
std::string held(void)
{
    const std::shared_ptr<const cJSON> tree = get_mid_config_json();
    return tree ? zarn_json_print(tree.get()) : std::string();
}

std::string parsed(const std::string &text)
{
    zarn_json_ptr j(cJSON_Parse(text.c_str()));
    return j ? zarn_json_print(j.get()) : std::string();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_common::quiet();
    g_file = fuzz_common::box_root("fuzz_mid_config", "/data/taldero/data") + "/data/taldero/data/mid_config.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        if (fp == nullptr) { // fmemopen refuses a buffer of no bytes
            if (!text.empty())
                abort();
            return 0;
        }
        const std::optional<std::string> got = zarn_mid_config_load(fp);
        fclose(fp);
        if (!got || *got != text)
            abort();
        return 0;
    }

    // A first tree from a file that parses, then the input as the file.
    fuzz_common::write_file(g_file, R"({"30001":{"type_value":3}})");
    if (zarn_mid_config_refresh() != 0 || held() != parsed(R"({"30001":{"type_value":3}})"))
        abort();
    const std::shared_ptr<const cJSON> reader = get_mid_config_json();
    const std::string before = held();
    fuzz_common::write_file(g_file, text);
    // The loader reads the file as a text: it ends at its first NUL.
    const std::string as_read = text.substr(0, text.find('\0'));
    const std::string tree = parsed(as_read);
    const int updated = zarn_mid_config_update();
    if ((updated == 0) != !tree.empty() || held() != (tree.empty() ? before : tree))
        abort();
    if (zarn_json_print(reader.get()) != before)
        abort();
    const int inited = zarn_mid_config_init();
    if ((inited == 0) != !as_read.empty() || (inited == 0 && held() != tree))
        abort();
    return 0;
}
