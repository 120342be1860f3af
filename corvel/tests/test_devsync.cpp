// Device list synchronisation and the mini program's lists, run as the dispatcher runs them: the
// registry paged to a device ("syncDev"), the mini program's pushes ("syncDevList",
// "devListPush", "roomListPush", "upRoomInfo"), batch changes ("upDevList") and the persistent
// sync's acknowledgements. The event loop records what is posted to it.
#include "core/device_handle.h"
#include "core/zarn_handlers.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_minipro_list.h"
#include "core/zarn_registry.h"
#include "core/zarn_send_handles.h"

#include "corvel_testkit.h"
#include "zarn_event_loop.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

using namespace corvel_test;
using zarn_test::LogCapture;

namespace {

constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "Rk3vN9wP!m2Zr6Lc";
constexpr char kKey[] = "DeviceKey0000001";

int recorder(zarn_event_loop_t event, void *ctx)
{
    record_event(event, ctx);
    zarn_event_ctx_take(ctx);
    return 0;
}

zarn_json_ptr parse(const std::string &text) { return zarn_json_ptr(cJSON_Parse(text.c_str())); }

std::string id_of(int k)
{
    char buf[17];
    snprintf(buf, sizeof buf, "d0000000%04d", k);
    return buf;
}

std::string item(const std::string &mac, const char *name = "dev", int room = 1)
{
    return R"({"mac":")" + mac + R"(","macId":5,"name":")" + name + R"(","roomId":)" + std::to_string(room) +
           R"(,"mid":"30001","hid":"h","key":")" + kKey + R"(","ver":"1","vender":"z"})";
}

std::string page(int i, int from, int n, const char *type = "syncDevList")
{
    std::string list;
    for (int k = 0; k < n; ++k)
        list += (k ? "," : "") + item(id_of(from + k));
    return std::string(R"({"t":")") + type + R"(","i":)" + std::to_string(i) + R"(,"devList":[)" + list + "]}";
}

int count_events(const std::vector<RecordedEvent> &ev, uint32_t id)
{
    int n = 0;
    for (const RecordedEvent &e : ev)
        n += e.event == id;
    return n;
}

class Devsync : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        box_ = new zarn_test::ProductBox(kHostId);
        write_box_params(box_->root, kRandomKey, kHostId, "0123456789ABCDEF0123456789ABCDEF");
        ASSERT_EQ(box_->start(), 0);
        box_->root.write("/data/taldero/data/mid_config.json",
                         R"({"30001":{"type_value":3},"80001":{"type_value":4}})");
        ASSERT_EQ(zarn_mid_config_init(), 0);
        ASSERT_NE(zarn_request_queue_create(), -1);
        ASSERT_EQ(zarn_event_loop_init(recorder), 0);
    }
    static void TearDownTestSuite()
    {
        zarn_event_loop_deinit();
        delete box_;
    }
    void SetUp() override
    {
        zarn_log_level_set(ZARN_LOG_INFO);
        fresh_registry(kHostId);
        zarn_timer_reset_for_test();
        zarn_minipro_list_reset_for_test();
        zarn_send_handles_reset_for_test();
        product_clear_rooms();
        mini_ = add_subdev("miniApp", "70205", DEV_TYPE_MINIPRO, 1, SERVER_UNREGISTER, kRandomKey);
        recorded_sync();
        take_recorded();
    }
    void TearDown() override
    {
        recorded_sync();
        take_recorded();
        zarn_timer_reset_for_test();
        drain_requests();
        product_registry_reset_for_test();
    }
    std::vector<RecordedEvent> events()
    {
        recorded_sync();
        return take_recorded();
    }
    static zarn_test::ProductBox *box_;
    zarn_subdev_ref mini_;
};

zarn_test::ProductBox *Devsync::box_ = nullptr;

} // namespace

TEST_F(Devsync, SyncDevPagesTheRegistryTenAtATime)
{
    zarn_subdev_ref requester = add_subdev("cc0000000001", "70601", DEV_TYPE_CENTCTRL, 1, SERVER_REGISTERED, kKey);
    for (int k = 0; k < 23; ++k)
        add_subdev(id_of(k).c_str(), "30001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, kKey);
    ASSERT_EQ(product_get_host_subdev_count(), 25u);
    struct Case {
        int i;
        int entries;
    } cases[] = {{0, 10}, {10, 10}, {20, 4}, {25, 0}, {40, 0}}; // slot 0 the requester, 24 the mini program
    for (const Case &c : cases) {
        SCOPED_TRACE(c.i);
        Reply r = handle_text(request_handle_syncDev,
                              R"({"t":"syncDev","cid":"cc0000000001","i":)" + std::to_string(c.i) + R"(,"roomId":1})",
                              requester);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
        zarn_json_ptr j = parse(r.text);
        EXPECT_EQ(cJSON_GetObjectItem(j.get(), "sum")->valueint, 23); // neither the requester nor the mini program
        EXPECT_EQ(cJSON_GetObjectItem(j.get(), "i")->valueint, c.i);
        const cJSON *list = cJSON_GetObjectItem(j.get(), "devList");
        EXPECT_EQ(cJSON_GetArraySize(list), c.entries);
        const cJSON *first = cJSON_GetArrayItem(list, 0);
        if (first != nullptr) {
            EXPECT_EQ(zarn_json_print(first).find(R"({"mac":"d0000000)"), 0u);
            EXPECT_NE(zarn_json_print(first).find(R"("online":1})"), std::string::npos);
        }
    }
    // Refused: a wrong "cid", a negative start, a device nobody registered for it.
    EXPECT_EQ(handle_text(request_handle_syncDev, R"({"t":"syncDev","cid":"x","i":0})", requester).rc, -1);
    EXPECT_EQ(handle_text(request_handle_syncDev, R"({"t":"syncDev","cid":"cc0000000001","i":-1})", requester).rc, -1);
    zarn_subdev_ref self_bound = add_subdev("cc0000000002", "70601", DEV_TYPE_CENTCTRL, 1, SERVER_UNREGISTER, kKey);
    EXPECT_EQ(handle_text(request_handle_syncDev, R"({"t":"syncDev","cid":"cc0000000002","i":0})", self_bound).rc, -1);
}

TEST_F(Devsync, SyncDevReachesSlotsBeyond255)
{
    for (int k = 0; k < 299; ++k)
        add_subdev(id_of(k).c_str(), "30001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, kKey);
    ASSERT_EQ(product_get_host_subdev_count(), 300u);
    const zarn_host_info_t registry = product_get_host_list();
    Reply r = handle_text(request_handle_syncDev, R"({"t":"syncDev","cid":"miniApp","i":290})", mini_);
    ASSERT_EQ(r.rc, 0);
    zarn_json_ptr j = parse(r.text);
    const cJSON *list = cJSON_GetObjectItem(j.get(), "devList");
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "sum")->valueint, 299); // to the mini program: all but itself
    ASSERT_GT(cJSON_GetArraySize(list), 0);
    EXPECT_EQ(std::string(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "mac"))),
              std::string(registry.subList[290]->mac));
}

TEST_F(Devsync, MiniProgramPushesItsListPageByPage)
{
    product_host_set_miniproCnt(25);
    product_host_set_miniprocurCnt(0);
    EXPECT_EQ(handle_text(request_handle_syncDevList, page(0, 0, 10), mini_).rc, 0);
    std::vector<RecordedEvent> ev = events();
    EXPECT_EQ(count_events(ev, EVENT_SYNC_DEV), 1);
    EXPECT_EQ(count_events(ev, EVENT_DEVINFO_NEWLY), 10);
    // The same page again is refused and changes nothing.
    EXPECT_EQ(handle_text(request_handle_syncDevList, page(0, 0, 10), mini_).rc, -1);
    EXPECT_EQ(product_get_host_counters().miniprocurCnt, 10u);
    // An item without a name is skipped but counted.
    std::string second = page(10, 10, 9);
    second.insert(second.size() - 2, "," + item(id_of(99), ""));
    EXPECT_EQ(handle_text(request_handle_syncDevList, second, mini_).rc, 0);
    EXPECT_FALSE(product_get_subdev_form_host(id_of(99).c_str()));
    EXPECT_EQ(product_get_host_counters().miniprocurCnt, 20u);
    EXPECT_EQ(count_events(events(), EVENT_SYNC_DONE), 0);
    EXPECT_EQ(handle_text(request_handle_syncDevList, page(20, 20, 5), mini_).rc, 0);
    ev = events();
    EXPECT_EQ(count_events(ev, EVENT_SYNC_DONE), 1);
    EXPECT_EQ(count_events(ev, EVENT_SYNC_DEV), 0);
    EXPECT_EQ(product_get_host_subdev_count(), 25u); // 24 devices and the mini program
    zarn_subdev_ref d = product_get_subdev_form_host(id_of(3).c_str());
    ASSERT_TRUE(d);
    EXPECT_EQ(field(d, &zarn_subdev_list_t::dev_type), DEV_TYPE_UDP);
    EXPECT_EQ(field(d, &zarn_subdev_list_t::online), 1);
    // Only the mini program pushes.
    EXPECT_EQ(handle_text(request_handle_syncDevList, page(25, 0, 1), d).rc, -1);
}

namespace {

// The dispatcher and the engine in one, for the prompts: a "syncDev" leaves (is built) when the
// loop hands it over; every other event only takes the loop's 50 ms. Each departure is noted
// with the timer table's count and the time, read before the builder starts the time-out again.
struct Departures {
    struct Prompt {
        unsigned long tick;
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Prompt> prompts;

    bool wait(size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lk(lock);
        return cv.wait_for(lk, limit, [&] { return prompts.size() >= n; });
    }
    std::vector<Prompt> get()
    {
        std::lock_guard<std::mutex> lk(lock);
        return prompts;
    }
};
std::atomic<Departures *> g_departures{nullptr};

int depart(zarn_event_loop_t event, void *ctx)
{
    std::unique_ptr<zarn_event_ctx_t> holder = zarn_event_ctx_take(ctx);
    Departures *departures = g_departures.load();
    if (event != EVENT_SYNC_DEV || departures == nullptr)
        return 0;
    Departures::Prompt p{zarn_timer_ticks(), std::chrono::steady_clock::now(), ""};
    zarn_subdev_ref dev;
    if (holder && std::holds_alternative<zarn_subdev_ref>(holder->value))
        dev = std::get<zarn_subdev_ref>(holder->value);
    request_data_t data;
    if (zarn_send_syncDev(&data, dev) == 0)
        p.text.assign(data.rsp_data, data.rsp_size);
    {
        std::lock_guard<std::mutex> lk(departures->lock);
        departures->prompts.push_back(p);
    }
    departures->cv.notify_all();
    return 0;
}

} // namespace

// The mini program pushes a page of ten and stalls. The page's ten announcements go through the
// event loop ahead of the prompt for the next page, so the prompt leaves about half a second
// after the page; each repeat still comes a full period (ten counted ticks of the real timer
// thread) after the prompt before it left, not a period after that prompt was posted.
TEST_F(Devsync, AStalledPushIsPromptedAgainAFullPeriodAfterEachPromptLeft)
{
    using namespace std::chrono;
    Departures departures;
    g_departures = &departures;
    zarn_timer_set_tick_tock(false);
    ASSERT_EQ(zarn_timer_init(false), 0);
    ASSERT_EQ(zarn_event_loop_set(depart), recorder);
    struct Restore {
        ~Restore()
        {
            zarn_timer_deinit();
            zarn_timer_set_tick_tock(true);
            zarn_event_loop_set(recorder);
            recorded_sync();
            g_departures = nullptr;
        }
    } restore;

    product_host_set_miniproCnt(25);
    product_host_set_miniprocurCnt(0);
    const unsigned long page_tick = zarn_timer_ticks();
    ASSERT_EQ(handle_text(request_handle_syncDevList, page(0, 0, 10), mini_).rc, 0);
    ASSERT_TRUE(departures.wait(4, 15s));
    const std::vector<Departures::Prompt> p = departures.get();
    // The case at hand: the first prompt left behind the page's announcements.
    EXPECT_GE(p[0].tick, page_tick + 4);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(p[k].text, std::string(R"({"t":"syncDev","cid":")") + kHostId + R"(","i":10})") << k;
        if (k == 0)
            continue;
        EXPECT_GE(p[k].tick - p[k - 1].tick, 10u) << "repeat " << k << " came early";
        EXPECT_GE(p[k].at - p[k - 1].at, 900ms) << "repeat " << k;
    }
}

TEST_F(Devsync, UpDevListAddsUpdatesAndDeletesInOneBatch)
{
    add_subdev("fc0000000001", "80001", DEV_TYPE_FASTCON, 1, SERVER_REGISTERED, kKey);
    add_subdev("lan000000001", "30001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, kKey);
    const std::string H = kHostId;
    const std::string add = R"({"t":"upDevList","operType":1,"upList":[{"mac":")" + H +
                            R"(","roomId":2,"devList":[)" + item("new000000001", "lamp", 2) + "," +
                            item("new000000002", "fan", 3) + R"(]}]})";
    Reply r = handle_text(request_handle_upDevList, add, mini_);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, R"({"t":"upDevListAck","r":200})");
    zarn_subdev_ref added = product_get_subdev_form_host("new000000002");
    ASSERT_TRUE(added);
    EXPECT_EQ(field(added, &zarn_subdev_list_t::f_register), SERVER_REGISTERED);
    EXPECT_EQ(field(added, &zarn_subdev_list_t::dev_type), DEV_TYPE_UDP);

    const std::string del = R"({"t":"upDevList","operType":2,"upList":[{"mac":")" + H +
                            R"(","roomId":0,"devList":[{"mac":"fc0000000001"},{"mac":"lan000000001"},{"mac":"zz"}]}]})";
    ASSERT_EQ(handle_text(request_handle_upDevList, del, mini_).rc, 0);
    EXPECT_FALSE(product_get_subdev_form_host("fc0000000001"));
    zarn_subdev_ref lan = product_get_subdev_form_host("lan000000001");
    ASSERT_TRUE(lan);
    EXPECT_EQ(field(lan, &zarn_subdev_list_t::f_register), SERVER_RELEASE);
    EXPECT_EQ(field(lan, &zarn_subdev_list_t::macId), 65535);
    std::vector<RecordedEvent> ev = events();
    EXPECT_EQ(count_events(ev, EVENT_DEVINFO_DELETE), 1);
    EXPECT_EQ(count_events(ev, EVENT_DEVINFO_PUBLISH), 1);

    // Another host's list ends the message; a device is no sender of batches.
    const std::string foreign = R"({"t":"upDevList","operType":1,"upList":[{"mac":"ffffffffffff0000","roomId":1,)"
                                R"("devList":[)" + item("new000000003") + "]}]}";
    EXPECT_EQ(handle_text(request_handle_upDevList, foreign, mini_).rc, -1);
    EXPECT_FALSE(product_get_subdev_form_host("new000000003"));
    EXPECT_EQ(handle_text(request_handle_upDevList, add, lan).rc, -1);
}

TEST_F(Devsync, DevListPushPagesAndTheirAnswers)
{
    product_host_set_miniproCnt(5);
    product_host_set_miniprocurCnt(0);
    Reply first = handle_text(request_handle_devListPush, page(0, 0, 3, "devListPush"), mini_);
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.text, R"({"t":"devListPushRes","i":0,"num":3,"sum":5})");
    // A repeated page stores nothing and is answered with the counts as they are.
    Reply again = handle_text(request_handle_devListPush, page(0, 10, 3, "devListPush"), mini_);
    EXPECT_EQ(again.text, R"({"t":"devListPushRes","i":0,"num":3,"sum":5})");
    EXPECT_FALSE(product_get_subdev_form_host(id_of(10).c_str()));
    // A virtual device ("_" in its model) is published, never stored.
    std::string last = page(3, 3, 1, "devListPush");
    last.insert(last.size() - 2, R"(,{"mac":"v00000000001","macId":1,"name":"key","roomId":1,"mid":"70_1","hid":"h",)"
                                 R"("key":"DeviceKey0000001","ver":"1","vender":"z"})");
    LogCapture log;
    Reply done = handle_text(request_handle_devListPush, last, mini_);
    EXPECT_EQ(done.text, std::string(R"({"t":"syncDone","mac":")") + kHostId + R"(","sum":5})");
    EXPECT_FALSE(product_get_subdev_form_host("v00000000001"));
    EXPECT_TRUE(log.contains("devinfo/" + std::string(kHostId) + "/v00000000001")) << log.text();
    EXPECT_EQ(count_events(events(), EVENT_SYNC_DONE), 1);
}

TEST_F(Devsync, RoomListsFromTheMiniProgram)
{
    Reply a = handle_text(request_handle_roomListPush,
                          R"({"t":"roomListPush","i":0,"sum":3,"roomList":[{"sId":1,"name":"a"},{"sId":2,"name":"b"}]})", mini_);
    EXPECT_EQ(a.text, R"({"t":"roomListPushRes","i":0,"num":2,"sum":3})");
    Reply b = handle_text(request_handle_roomListPush,
                          R"({"t":"roomListPush","i":2,"sum":3,"roomList":[{"sId":3,"name":"c"}]})",
                          mini_);
    EXPECT_EQ(b.text, std::string(R"({"t":"syncRoomListDone","sum":3,"mac":")") + kHostId + "\"}");
    std::vector<RecordedEvent> ev = events();
    ASSERT_EQ(count_events(ev, EVENT_ROOMLIST_PUBLISH), 1);
    for (const RecordedEvent &e : ev) {
        if (e.event == EVENT_ROOMLIST_PUBLISH) {
            EXPECT_EQ(e.what, R"(text:[{"id":0,"sId":1,"name":"a"},{"id":0,"sId":2,"name":"b"},{"id":0,"sId":3,"name":"c"}])");
        }
    }
    EXPECT_EQ(handle_text(request_handle_roomListPush,
                          R"({"t":"roomListPush","i":3,"sum":3,"roomList":[]})", mini_).rc, -1);
    // A position below 0 is refused before a page count is worked out from it.
    for (const char *i : {"-1", "-2147483648", "-1e300"}) {
        SCOPED_TRACE(i);
        LogCapture log;
        const Reply r = handle_text(request_handle_roomListPush,
                                    std::string(R"({"t":"roomListPush","i":)") + i + R"(,"sum":3,"roomList":[]})", mini_);
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(r.text.empty()) << r.text;
        EXPECT_TRUE(log.contains("is not a position!")) << log.text();
    }

    // The whole list at once: the whole-house room is added when missing.
    ASSERT_EQ(handle_text(request_handle_upRoomInfo,
                          R"({"t":"upRoomInfo","roomList":[{"id":5,"sId":1,"name":"x"},{"id":6,"sId":2,"name":"y"}]})", mini_)
                  .rc,
              0);
    dev_roomlist_t room{};
    product_get_room(2, &room);
    EXPECT_STREQ(room.name, "全屋");
    ASSERT_EQ(handle_text(request_handle_upRoomInfo,
                          R"({"t":"upRoomInfo","roomList":[{"id":0,"sId":0,"name":"all"}]})", mini_).rc,
              0);
    product_get_room(1, &room);
    EXPECT_STREQ(room.name, "");
    EXPECT_EQ(count_events(events(), EVENT_HTTP_ROOMINFO), 2);
}

TEST_F(Devsync, PersistentSyncAndPageAcknowledgements)
{
    LogCapture log;
    Reply r = handle_text(request_handle_syncPersistent, R"({"t":"syncPersistent","oper":1,"type":12})", mini_);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, std::string(R"({"t":"syncPersistentAck","mac":")") + kHostId + R"(","sum":0})");
    EXPECT_TRUE(published_on(log.text(), "opGateway/check", kRandomKey)) << log.text();
    EXPECT_EQ(handle_text(request_handle_syncPersistent, R"({"t":"syncPersistent","oper":0})", mini_).text, "");
    EXPECT_EQ(product_get_host_counters().t_syncPersistent, DEV_TYPE_MAX);
    // Positions from outside are checked before they name a page.
    EXPECT_EQ(handle_text(request_handle_devListPushRes,
                          R"({"t":"devListPushRes","i":-5,"num":2,"sum":9})", mini_).rc, -1);
    EXPECT_EQ(handle_text(request_handle_devOnlineRes, R"({"t":"DevOnlineRes","i":2147483647,"num":5})", mini_).rc, -1);
    EXPECT_EQ(handle_text(request_handle_devOnlineRes, R"({"t":"CheckResRes","i":0,"num":5})", mini_).rc, -1);
    EXPECT_EQ(handle_text(request_handle_devOnlineDone, R"({"t":"DevOnlineDone","sum":7})", mini_).rc, 0);
    log.clear();
    EXPECT_EQ(handle_text(request_handle_checksub, R"({"t":"checksub","sub":"nobody000001"})", mini_).rc, 0);
    EXPECT_EQ(log.text().find("publish package:"), std::string::npos);
    EXPECT_EQ(handle_text(request_handle_checksub, R"({"t":"checksub"})", mini_).rc, -1);
}

// Numbers from the mini program and the app are read as integers of their fields' ranges: one
// past the range (or with no integer value at all) counts as absent, never as a wrapped value.
TEST_F(Devsync, NumbersOutsideTheirFieldsCountAsAbsent)
{
    const std::string H = kHostId;
    struct Case {
        const char *macId, *roomId;
        uint16_t want_macId;
        unsigned want_roomId;
    } cases[] = {
        {"7", "3", 7, 3},
        {"70000", "4294967295", 70000 & 0xffff, 4294967295u}, // the short id keeps its low 16 bits
        {"-1", "-1", 0xffff, 0},                              // a room id has no sign
        {"1e19", "4294967296", 0, 0},
        {"-1e19", "1e999", 0, 0},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.macId) + " " + c.roomId);
        const std::string mac = "num00000000" + std::to_string(k++);
        const std::string msg = R"({"t":"upDevList","operType":1,"upList":[{"mac":")" + H +
                                R"(","roomId":0,"devList":[{"mac":")" + mac + R"(","macId":)" + c.macId +
                                R"(,"roomId":)" + c.roomId + R"(,"mid":"30001","hid":"h","ver":"1","vender":"z"}]}]})";
        ASSERT_EQ(handle_text(request_handle_upDevList, msg, mini_).rc, 0);
        zarn_subdev_ref d = product_get_subdev_form_host(mac.c_str());
        ASSERT_TRUE(d);
        EXPECT_EQ(field(d, &zarn_subdev_list_t::macId), c.want_macId);
        EXPECT_EQ(field(d, &zarn_subdev_list_t::roomId), c.want_roomId);
    }

    // Where the room is required, a room id out of range skips the item (still counted).
    product_host_set_miniproCnt(2);
    product_host_set_miniprocurCnt(0);
    std::string one = page(0, 50, 1);
    one.insert(one.size() - 2, "," + item(id_of(51)));
    one.replace(one.rfind(R"("roomId":1)"), 10, R"("roomId":1e19)");
    LogCapture log;
    EXPECT_EQ(handle_text(request_handle_syncDevList, one, mini_).rc, 0);
    EXPECT_TRUE(product_get_subdev_form_host(id_of(50).c_str()));
    EXPECT_FALSE(product_get_subdev_form_host(id_of(51).c_str()));
    EXPECT_TRUE(log.contains("item of the device list is incomplete, skipped")) << log.text();
    EXPECT_EQ(product_get_host_counters().miniprocurCnt, 2u);

    // A page position with no integer value is no position.
    for (const char *i : {"1e19", "1e999", "-1e999"}) {
        SCOPED_TRACE(i);
        LogCapture refused;
        EXPECT_EQ(handle_text(request_handle_syncDev,
                              std::string(R"({"t":"syncDev","cid":"miniApp","i":)") + i + "}", mini_).rc,
                  -1);
        EXPECT_TRUE(refused.contains("syncDev packet 'i' is not a position, refused")) << refused.text();
    }
}

TEST_F(Devsync, RoomsWhoseNumbersOrNamesDoNotFitAreRefused)
{
    // A page of rooms with one short id that no room can have, or one name that held a NUL (kept
    // cut there, it would be a name the app never gave), is refused whole.
    for (const char *second : {R"({"sId":-1,"name":"b"})", R"({"sId":4294967296,"name":"b"})",
                               R"({"sId":1e19,"name":"b"})", R"({"sId":1e999,"name":"b"})",
                               R"({"sId":2,"name":"kit\u0000chen"})"}) {
        SCOPED_TRACE(second);
        LogCapture log;
        const std::string msg = std::string(R"({"t":"roomListPush","i":0,"sum":2,"roomList":[{"sId":1,"name":"a"},)") +
                                second + "]}";
        EXPECT_EQ(handle_text(request_handle_roomListPush, msg, mini_).rc, -1);
        EXPECT_TRUE(log.contains("type illegal!")) << log.text();
        dev_roomlist_t room{};
        product_get_room(0, &room);
        EXPECT_STREQ(room.name, "");
    }
    // The whole list at once: such a room leaves its place clear, the others are kept.
    LogCapture log;
    ASSERT_EQ(handle_text(request_handle_upRoomInfo,
                          R"({"t":"upRoomInfo","roomList":[{"id":1e19,"sId":1,"name":"x"},{"id":6,"sId":-2,"name":"y"},)"
                          R"({"id":4294967295,"sId":3,"name":"z"},{"id":7,"sId":4,"name":"bath\u0000room"}]})",
                          mini_)
                  .rc,
              0);
    EXPECT_EQ(corvel_test::count_of(log.text(), "json_id or json_sid or json_name  is NULL"), 3u) << log.text();
    dev_roomlist_t room{};
    product_get_room(2, &room);
    EXPECT_STREQ(room.name, "z");
    EXPECT_EQ(room.id, 4294967295u);
    product_get_room(3, &room);
    EXPECT_STREQ(room.name, "");
    EXPECT_EQ(room.id, 0u);
}

TEST_F(Devsync, SyncNumbersOutsideTheirRangesAreRefused)
{
    // A list sum below 0 covers nothing: the CAN list goes on from "i" + "num".
    zarn_host_info_t host = product_get_host_counters();
    ASSERT_NE(host.list_can_linking, nullptr);
    for (int k = 0; k < 3; ++k) {
        zarn_subdev_info_t e{};
        snprintf(e.mac, sizeof e.mac, "%s", id_of(k).c_str());
        snprintf(e.mid, sizeof e.mid, "%s", "20101");
        e.dev_type = DEV_TYPE_CAN;
        ASSERT_GE(product_subdev_info_list_add(host.list_can_linking, &e), 0);
    }
    product_host_set_t_syncPersistent(DEV_TYPE_CAN);
    product_subdev_info_list_synced_index_set(host.list_can_linking, 0);
    handle_text(request_handle_devListPushRes, R"({"t":"devListPushRes","i":0,"num":1,"sum":-1})", mini_);
    EXPECT_EQ(product_subdev_info_list_synced_index_get(host.list_can_linking), 1u);
    // One that covers the list ends the sync where it is.
    LogCapture done;
    handle_text(request_handle_devListPushRes, R"({"t":"devListPushRes","i":1,"num":1,"sum":3})", mini_);
    EXPECT_FALSE(done.contains("sync done!")) << done.text();
    EXPECT_EQ(product_subdev_info_list_synced_index_get(host.list_can_linking), 2u);
    EXPECT_EQ(handle_text(request_handle_devListPushRes,
                          R"({"t":"devListPushRes","i":2,"num":1,"sum":3})", mini_).rc, 0);
    EXPECT_TRUE(done.contains("sync done!")) << done.text();
    EXPECT_EQ(product_subdev_info_list_synced_index_get(host.list_can_linking), 2u);

    // A sync kind that is no device type is refused and leaves the kind as it was.
    for (const char *type : {"-1", "71", "1e19", "1e999"}) {
        SCOPED_TRACE(type);
        LogCapture log;
        EXPECT_EQ(handle_text(request_handle_syncPersistent,
                              std::string(R"({"t":"syncPersistent","oper":1,"type":)") + type + "}",
                              mini_)
                      .rc,
                  -1);
        EXPECT_TRUE(log.contains("type value error!")) << log.text();
        EXPECT_EQ(product_get_host_counters().t_syncPersistent, DEV_TYPE_CAN);
    }
}
