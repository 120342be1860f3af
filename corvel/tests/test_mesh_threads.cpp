// The mesh component's threads at work together on one radio port (a packet socket pair whose
// far end this test answers as the radio): the handle thread's pump and walk, the receive
// thread, the timeout check and the 100 ms tick on the host's timer, while other threads queue
// commands, start queries and read the status tables. Also run under ThreadSanitizer.
#include "mesh_testkit.h"

#include "mesh/fastcon_at.h"
#include "mesh/fastcon_handle.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_recv.h"
#include "mesh/fastcon_status.h"

#include "zarn_timer.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using namespace mesh_test;
using namespace std::chrono_literals;

namespace {

class MeshThreads : public MeshTest {};

// The radio's side: answers every frame with its acknowledgement and every control and query
// with a status report of address 5, until stop.
void radio(int fd, std::atomic<bool> &stop, std::atomic<int> &frames)
{
    uint8_t buf[512];
    while (!stop) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            continue;
        ++frames;
        std::vector<uint8_t> f(buf, buf + n);
        auto answer = [fd](const std::vector<uint8_t> &bytes) { send(fd, bytes.data(), bytes.size(), 0); };
        if (f.size() >= 7 && memcmp(f.data(), "AT+TYPE", 7) == 0) {
            answer(bytes_of("AT+ACKTYPE"));
        } else if (f.size() >= 6 && memcmp(f.data(), "AT+IHG", 6) == 0) {
            answer(bytes_of("AT+ACKIHG"));
            std::vector<uint8_t> status = bytes_of("AT+MDATA");
            status.insert(status.end(), {0x07, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x60, 0x81, 0, 0, 0, 0, 0});
            answer(status);
        } else if (f.size() >= 9 && memcmp(f.data(), "AT+BYPASS", 9) == 0) {
            answer(bytes_of("AT+ACKBYP"));
        }
    }
}

} // namespace

TEST_F(MeshThreads, TheComponentsThreadsShareRingsTablesAndStores)
{
    install_light_plugin();
    add_rows({row(5, "a4c1380a0b05", "70314", 0), row(6, "a4c1380a0b06", "70314", 1)});
    utimer_clear(fastcon_tm_1s().Sublist_Refresh_Time);
    utimer_clear(fastcon_tm_1s().Sublist_Single_Refresh_Time);
    zarn_timer_reset_for_test();
    ASSERT_EQ(zarn_timer_init(false), 0);
    ASSERT_GE(fastcon_timer_create(), 0);
    utimer_clear(fastcon_tm_1s().Sublist_Refresh_Time); // no rebuild: the registry is empty here
    utimer_clear(fastcon_tm_1s().Sublist_Single_Refresh_Time);
    ASSERT_TRUE(fastcon_handle_thread_create());
    ASSERT_EQ(fastcon_recv_thread_create(), 1);
    ASSERT_TRUE(fastcon_check_thread_create());

    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread radio_side(radio, port_[1], std::ref(stop), std::ref(frames));
    std::thread controls([&stop] {
        const uint8_t on[2] = {0x01, 0x01};
        for (int i = 0; !stop && i < 200; ++i) {
            at_ctrl_msg_add_queue(static_cast<uint16_t>(5 + i % 2), on, 2);
            at_scene_ctrl_msg_add_queue(static_cast<unsigned>(100 + i));
            std::this_thread::sleep_for(5ms);
        }
    });
    std::thread queries([&stop] {
        const host_fastcon_devcie_info_t rows[2] = {row(5, "a4c1380a0b05", "70314"), row(6, "a4c1380a0b06", "70314")};
        for (int i = 0; !stop && i < 100; ++i) {
            fastcon_part_device_query(rows, 2);
            fastcon_whole_device_query(1);
            fastcon_status_ctrl_mark(6, "70314");
            (void)fastcon_status_cycle_header();
            (void)send_scene_id_compare(100 + i);
            std::this_thread::sleep_for(10ms);
        }
    });
    std::this_thread::sleep_for(2500ms);
    stop = true;
    controls.join();
    queries.join();
    fastcon_handle_thread_stop();
    fastcon_recv_thread_stop();
    fastcon_check_thread_stop();
    fastcon_timer_delete();
    zarn_timer_deinit();
    radio_side.join();

    EXPECT_GT(frames.load(), 10);
    EXPECT_FALSE(sent_on(std::string("/jsonStatus/") + kHost + "/a4c1380a0b05").empty());
    std::vector<host_fastcon_devcie_info_t> rows;
    ASSERT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows), 2);
    EXPECT_EQ(rows[0].online, 1); // the reports set it online
}
