// Feeds arbitrary "/host" messages to the backup schedule's listener, both as they come and with
// the text sealed in a pack envelope under the default key (so the list reader sees it). The
// flags only ever take the values the messages can give them.
#include "services/zarn_backup_schedule.h"
#include "fuzz_common.h"

#include "zarn_aes.h"
#include "zarn_product.h"
#include "zarn_settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fuzz_common::quiet();
        // Should a message ever start a backup, it writes into a box root of its own.
        fuzz_common::box_root("fuzz_backup_cmd");
        fuzz_common::stand_ins();
        return true;
    }();
    (void)once;
    // Each input starts from the start state: no card backup pending, so none is started.
    backup_schedule_reset_for_test();
    const std::string text(reinterpret_cast<const char *>(data), size);
    char topic[] = "/host";
    std::string raw = text;
    backup_cmd_handle(topic, raw.data());
    static const std::string key = zarn_default_aes_key();
    std::string sealed =
        "{\"t\":\"pack\",\"i\":1,\"pack\":\"" + zarn_aes_encrypt_str(key.c_str(), text).value_or("") + "\"}";
    backup_cmd_handle(topic, sealed.data());
    if (backup_flag_cmd_get() > 1 || backup_last_web_status_get() > 1 ||
        (backup_last_sd_status_get() != 0 && backup_last_sd_status_get() != 2))
        abort();
    return 0;
}
