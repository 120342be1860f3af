// Feeds arbitrary bytes, cut into reads of arbitrary sizes with quiet gaps between some of them,
// to the mesh radio's framer, and every frame it cuts to the reply handling, as the receive
// thread does. Every frame must start with "AT+" and fit the 100-byte frame buffer. The stores
// live under a private box root; what the handlers publish goes nowhere.
#include "fuzz_common.h"
#include "mesh/fastcon_db.h"
#include "mesh/fastcon_framer.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_recv.h"
#include "mesh/fastcon_status.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int publish_nowhere(const char *, const char *, int, int) { return 0; }

void handle(const uint8_t *frame, size_t len)
{
    if (len < 3 || len > FASTCON_FRAME_MAX || memcmp(frame, "AT+", 3) != 0)
        abort();
    fastcon_recv_data_handle(frame, static_cast<uint16_t>(len));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fuzz_common::quiet();
        fuzz_common::box_root("fuzz_mesh_recv", "/data/taldero/data");
        fastcon_sql_tables_create();
        const host_fastcon_devcie_info_t light{5, "a4c1380a0b05", 0, "70314", 0, "0"};
        const host_fastcon_devcie_info_t cube{9, "a4c1380a0b09", 0, "80205", 1, "0"};
        fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &light);
        fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &cube);
        const host_delete_info_t gone{12, "a4c1380a0b0c", "80601"};
        fastcon_delete_sql_table_insert(FASTCON_DELETE_DB, FASTCON_DELETE_TABLE, &gone);
        fastcon_publish_set_hook(publish_nowhere);
        return true;
    }();
    (void)once;

    fastcon_framer framer(handle);
    // The first byte of every read gives its length (1 to 128) and, in its high bit, whether
    // the line goes quiet after it; the bytes that follow are the read.
    size_t pos = 0;
    while (pos < size) {
        const uint8_t ctl = data[pos++];
        const size_t want = static_cast<size_t>(ctl & 0x7f) + 1;
        const size_t len = want < size - pos ? want : size - pos;
        if (len == 0)
            break;
        uint8_t *chunk = static_cast<uint8_t *>(malloc(len));
        memcpy(chunk, data + pos, len);
        framer.feed(chunk, len);
        free(chunk);
        pos += len;
        if (ctl & 0x80)
            framer.flush();
    }
    framer.flush();
    fastcon_rings_reset();
    fastcon_status_reset();
    return 0;
}
