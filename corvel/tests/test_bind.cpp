// Binding and pairing ("UBind"), the host-state handlers with the pairing time-out, and the
// reports of sub-sub-devices, run as the dispatcher runs them on a box root of their own, in a
// test namespace (a mini program's binding opens the file channel's port). The
// event loop records what is posted to it; the software timers are stepped by hand (100 ms a
// step), so the 30-minute time-out is driven without waiting; what the bus publishers send is
// read back from their log lines and opened with the key it was sealed with.
#include "bus/zarn_uds.h"
#include "bus/zarn_uds_host.h"
#include "core/device_handle.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_bind.h"
#include "core/zarn_handlers.h"
#include "core/zarn_mid_config.h"
#include "core/zarn_miniapp_addr.h"
#include "core/zarn_registry.h"
#include "core/zarn_subsub.h"
#include "mesh/fastcon_publish.h"

#include "corvel_testkit.h"
#include "zarn_event_loop.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_product.h"
#include "zarn_standby.h"
#include "zarn_testbox.h"
#include "zarn_testkit.h"
#include "zarn_timer.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvel_test;
using zarn_test::LogCapture;

namespace {

constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "Rk3vN9wP!m2Zr6Lc";
constexpr char kDevId[] = "a1b2c3d4e5f6";
constexpr char kDevKey[] = "LanSubDevKey0001";
constexpr char kNewKey[] = "LanSubDevKey0002";
constexpr char kGnetkey[] = "Gk123456";
clock_t g_ticks = 5000;

clock_t test_ticks() { return g_ticks; }

int recorder(zarn_event_loop_t event, void *ctx)
{
    record_event(event, ctx);
    zarn_event_ctx_take(ctx);
    return 0;
}

zarn_subdev_ref blank(const char *mac)
{
    auto d = std::make_shared<zarn_subdev_list_t>();
    snprintf(d->mac, sizeof d->mac, "%s", mac);
    return d;
}

std::string member_text(const std::string &json, const char *name)
{
    zarn_json_ptr j(cJSON_Parse(json.c_str()));
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(j.get(), name);
    if (cJSON_IsString(v))
        return v->valuestring;
    if (cJSON_IsNumber(v))
        return std::to_string(v->valueint);
    return v == nullptr ? "<none>" : zarn_json_print(v);
}

// A mini program's binding as the engine hands it on: from ip over UDP, under the key level
// given. For a sender the registry does not know, the engine's record carries the packet's
// origin, and for a packet it opened with the host random key, that key.
Reply minipro_bind(const std::string &message, const char *ip, uint8_t level = AES_KEY_TYPE_DEFAULT)
{
    zarn_json_ptr root(cJSON_Parse(message.c_str()));
    request_data_t data;
    data.key_level = level;
    data.origin.type = SOCKET_CONNECT_TYPE_UDP;
    data.origin.ip_addr = addr_of(ip, 5123);
    give_text(data, message);
    zarn_subdev_ref sender = product_get_subdev_form_host("miniApp");
    if (!sender) {
        sender = blank("miniApp");
        sender->dev_socket = data.origin;
        if (level == AES_KEY_TYPE_RANDOM) {
            sender->dev_type = DEV_TYPE_MINIPRO;
            snprintf(sender->key, sizeof sender->key, "%s", kRandomKey);
        }
    }
    return reply_of(request_handle_UBind(root.get(), &data, sender), data);
}

std::optional<bincmd_retry_view_t> queued(const char *mac)
{
    for (const bincmd_retry_view_t &v : bincmd_retry_list_snapshot())
        if (v.mac == mac)
            return v;
    return std::nullopt;
}

std::string lan_ubind(const char *key, const char *ver = "V1.0.0")
{
    return std::string(R"({"t":"UBind","mid":"30001","ver":")") + ver + R"(","devkey":")" + key +
           R"(","hid":"lansub-1","GnetID":401})";
}

class Bind : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A mini program's binding starts the file channel on its fixed port.
        if (!zarn_test::in_test_namespace())
            return;
        box_ = new zarn_test::ProductBox(kHostId);
        write_box_params(box_->root, kRandomKey, kHostId, "0123456789ABCDEF0123456789ABCDEF");
        ASSERT_EQ(box_->start(), 0);
        box_->root.write("/data/taldero/data/mid_config.json",
                         R"({"30001":{"type_value":3},"70601":{"type_value":6},"2002":{"type_value":3}})");
        ASSERT_EQ(zarn_mid_config_init(), 0);
        ASSERT_NE(zarn_request_queue_create(), -1);
        ASSERT_EQ(zarn_event_loop_init(recorder), 0);
    }
    static void TearDownTestSuite()
    {
        if (box_ == nullptr)
            return;
        zarn_event_loop_deinit();
        delete box_;
        box_ = nullptr;
    }
    void SetUp() override
    {
        ZARN_REQUIRE_NS();
        zarn_log_level_set(ZARN_LOG_DEBUG);
        fresh_registry(kHostId);
        bincmd_retry_reset_for_test();
        zarn_timer_reset_for_test();
        zarn_uds_host_reset_for_test();
        zarn_bind_reset_for_test();
        zarn_ticks_set_source(test_ticks);
        product_set_match_status(0);
        product_set_activation(0, 1);
        product_set_Gnetkey(kGnetkey);
        product_set_host_info_gnetkey(kGnetkey);
        zarn_set_standby_flag(0);
        // No mini program has paired on this box yet.
        unlink(box_->root.at(MINIAPP_ADDR_FILE).c_str());
        recorded_sync();
        take_recorded();
    }
    void TearDown() override
    {
        if (box_ == nullptr)
            return;
        recorded_sync();
        take_recorded();
        zarn_uds_host_reset_for_test();
        bincmd_retry_reset_for_test();
        zarn_subsub_converter_set_for_test(nullptr);
        product_registry_reset_for_test();
        zarn_ticks_set_source(nullptr);
    }
    std::vector<RecordedEvent> events()
    {
        recorded_sync();
        return take_recorded();
    }
    static zarn_test::ProductBox *box_;
};

zarn_test::ProductBox *Bind::box_ = nullptr;

bool has_event(const std::vector<RecordedEvent> &ev, uint32_t id, const std::string &what = "")
{
    for (const RecordedEvent &e : ev)
        if (e.event == id && (what.empty() || e.what == what))
            return true;
    return false;
}

} // namespace

// ---- a sub-device binds itself ----

TEST_F(Bind, LanDeviceBindsUnderItsOwnKeyAndGetsItsRoomCommand)
{
    zarn_subdev_ref sender = blank(kDevId);
    LogCapture log;
    Reply r = handle_text(request_handle_UBind, lan_ubind(kDevKey), sender);
    ASSERT_EQ(r.rc, 0) << log.text();
    EXPECT_EQ(r.text, std::string(R"({"t":"UBindok","mac":")") + kHostId + R"(","mid":"70501","ver":")" +
                          product_get_copy(product_get_protocol_ver) + R"(","hid":")" +
                          product_get_copy(product_get_hid) + R"(","roomId":0,"udpVer":1})");
    // Sealed with the key the device has just given.
    EXPECT_EQ(r.key, AES_KEY_TYPE_RANDOM);
    EXPECT_STREQ(sender->key, kDevKey);

    zarn_subdev_ref dev = product_get_subdev_form_host(kDevId);
    ASSERT_TRUE(dev);
    zarn_subdev_list_t rec;
    ASSERT_TRUE(product_subdev_snapshot(dev, &rec));
    EXPECT_STREQ(rec.key, kDevKey);
    EXPECT_STREQ(rec.mid, "30001");
    EXPECT_STREQ(rec.ver, "V1.0.0");
    EXPECT_STREQ(rec.hid, "lansub-1");
    EXPECT_EQ(rec.macId, 401);
    EXPECT_EQ(rec.dev_type, DEV_TYPE_UDP);
    EXPECT_EQ(rec.online, 1);
    EXPECT_EQ(rec.hb_ticks, static_cast<unsigned long>(g_ticks));

    // Its room command waits in the retry list and is announced under the device's key.
    std::optional<bincmd_retry_view_t> cmd = queued(kDevId);
    ASSERT_TRUE(cmd);
    ASSERT_EQ(cmd->cmds.size(), 1u);
    EXPECT_EQ(cmd->cmds[0], R"({"t":"binCmd","roomId":0})");
    EXPECT_TRUE(log.contains(std::string("\"pack\":\"") + seal(kDevKey, R"({"t":"binCmd","roomId":0})") +
                             "\"},topic  --> /binRequest/" + kHostId + "/" + kDevId))
        << log.text();
    // No key reaches the log.
    EXPECT_EQ(log.text().find(kDevKey), std::string::npos);
}

TEST_F(Bind, RefusedBindingsStoreNothing)
{
    struct Case {
        const char *what;
        std::string message;
    } cases[] = {
        {"a key that is no AES-128 key", lan_ubind("short")},
        {"a model id that names no plug-in", R"({"t":"UBind","mid":"3x/1","devkey":"LanSubDevKey0001"})"},
        {"a version too long for its field", lan_ubind(kDevKey, "V1.0.0.0.0.0.0.0.0.0")},
        {"a model without a device type", R"({"t":"UBind","mid":"99999","devkey":"LanSubDevKey0001"})"},
        // As a text it would have 20 digits, more than a version holds.
        {"a version that no integer holds", R"({"t":"UBind","mid":"30001","ver":1e19,"devkey":"LanSubDevKey0001"})"},
        // Kept cut at its NUL, each would be a shorter text than the device sent.
        {"a version holding a NUL", lan_ubind(kDevKey, "V1\\u0000.0.0")},
        {"a home id holding a NUL", R"({"t":"UBind","mid":"30001","hid":"h\u0000x","devkey":"LanSubDevKey0001"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Reply r = handle_text(request_handle_UBind, c.message, blank(kDevId));
        EXPECT_EQ(r.rc, -1) << log.text();
        EXPECT_TRUE(r.text.empty());
        EXPECT_FALSE(product_get_subdev_form_host(kDevId));
        EXPECT_FALSE(queued(kDevId));
    }
}

// Numbers that no field holds are passed over: the binding goes on without them.
TEST_F(Bind, NumbersOutOfEveryRangeArePassedOver)
{
    LogCapture log;
    Reply r = handle_text(request_handle_UBind,
                          R"({"t":"UBind","mid":"30001","devkey":"LanSubDevKey0001","lock":1e19,"scene":-1e300,)"
                          R"("GnetID":1e19,"idSync":1e300})",
                          blank(kDevId));
    ASSERT_EQ(r.rc, 0) << log.text();
    EXPECT_EQ(member_text(r.text, "t"), "UBindok");
    zarn_subdev_list_t rec;
    ASSERT_TRUE(product_subdev_snapshot(product_get_subdev_form_host(kDevId), &rec));
    EXPECT_EQ(rec.lock, 0);
    EXPECT_EQ(rec.scene, 0);
    EXPECT_EQ(rec.macId, 0);
    EXPECT_TRUE(log.contains("UBind 'lock' is a number that no field holds, not taken")) << log.text();

    // The mini program's rooms: an id that is no unsigned number leaves its place clear, and so
    // does a name holding a NUL (kept, it would be cut there).
    product_set_match_status(3);
    ASSERT_EQ(handle_text(request_handle_UBind,
                          R"({"t":"UBind","homeId":1e19,"roomList":[{"id":-5,"sId":1,"name":"hall"},)"
                          R"({"id":12,"sId":2,"name":"bed"},{"id":13,"sId":3,"name":"kit\u0000chen"}]})",
                          blank("miniApp"))
                  .rc,
              0);
    dev_roomlist_t room{};
    ASSERT_EQ(product_get_room(1, &room), 0);
    EXPECT_STREQ(room.name, "bed");
    ASSERT_EQ(product_get_room(0, &room), 0);
    EXPECT_STREQ(room.name, "");
    ASSERT_EQ(product_get_room(2, &room), 0);
    EXPECT_STREQ(room.name, "");
    EXPECT_TRUE(log.contains("room 2 has no name that fits, left clear")) << log.text();
    EXPECT_EQ(product_get_homeId(), 0);
}

TEST_F(Bind, BindingAgainRefreshesOrReplacesTheRecord)
{
    ASSERT_EQ(handle_text(request_handle_UBind, lan_ubind(kDevKey), blank(kDevId)).rc, 0);
    zarn_subdev_ref dev = product_get_subdev_form_host(kDevId);
    ASSERT_TRUE(dev);
    bincmd_retry_reset_for_test();
    product_subdev_with(dev, [](zarn_subdev_list_t &d) { d.online = 0; });

    // The same values: only heartbeat and presence.
    g_ticks = 7000;
    {
        LogCapture log;
        Reply r = handle_text(request_handle_UBind, lan_ubind(kDevKey), dev);
        EXPECT_EQ(r.rc, 0);
        EXPECT_FALSE(log.contains("new device or device info update"));
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::hb_ticks), 7000ul);
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::online), 1);
        EXPECT_FALSE(queued(kDevId));
    }
    // A new key and version while pairing is open: the record takes them before the room
    // command is queued, which the retry list then sends under the new key.
    product_set_match_status(2);
    Reply r = handle_text(request_handle_UBind, lan_ubind(kNewKey, "V2.0.0"), dev);
    EXPECT_EQ(r.rc, 0);
    zarn_subdev_list_t rec;
    product_subdev_snapshot(dev, &rec);
    EXPECT_STREQ(rec.key, kNewKey);
    EXPECT_STREQ(rec.ver, "V2.0.0");
    EXPECT_EQ(product_get_host_subdev_count(), 1u);
    EXPECT_TRUE(queued(kDevId));
}

// A known device binds again only when it shows its own key (sealed with it, or as "devkey"),
// or while pairing is open; anything else naming it changes nothing and gets no answer.
TEST_F(Bind, KnownDeviceRebindsOnlyWithItsOwnKeyOutsidePairing)
{
    struct Case {
        const char *what;
        const char *stored_key; // "" for a record without a key
        register_flag_t flag;
        uint8_t status;  // match status
        uint8_t level;   // key level the packet was opened with
        std::string message;
        bool accepted;
        const char *key_after;
    } cases[] = {
        {"another devkey under the default key", kDevKey, SERVER_REGISTERED, 1, AES_KEY_TYPE_DEFAULT,
         lan_ubind(kNewKey), false, kDevKey},
        {"no devkey at all", kDevKey, SERVER_UNREGISTER, 0, AES_KEY_TYPE_DEFAULT,
         R"({"t":"UBind","mid":"70601","hid":"x"})", false, kDevKey},
        {"another devkey, app-registered record without a key", "", SERVER_REGISTERED, 1, AES_KEY_TYPE_DEFAULT,
         lan_ubind(kNewKey), false, ""},
        {"its stored devkey (a reboot)", kDevKey, SERVER_REGISTERED, 1, AES_KEY_TYPE_DEFAULT, lan_ubind(kDevKey, "V3"),
         true, kDevKey},
        {"a new devkey sealed with the stored key", kDevKey, SERVER_REGISTERED, 1, AES_KEY_TYPE_RANDOM,
         lan_ubind(kNewKey), true, kNewKey},
        {"a new devkey while pairing is open", kDevKey, SERVER_REGISTERED, 3, AES_KEY_TYPE_DEFAULT, lan_ubind(kNewKey),
         true, kNewKey},
        {"a first key for a record that has none", "", SERVER_UNREGISTER, 0, AES_KEY_TYPE_DEFAULT, lan_ubind(kNewKey),
         true, kNewKey},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        product_registry_reset_for_test();
        bincmd_retry_reset_for_test();
        product_set_match_status(c.status);
        zarn_subdev_ref dev = add_subdev(kDevId, "30001", DEV_TYPE_UDP, 1, c.flag, c.stored_key);
        ASSERT_TRUE(dev);
        const dev_socket_t before = field(dev, &zarn_subdev_list_t::dev_socket);
        const unsigned long miniproCnt = product_get_host_counters().miniproCnt;

        zarn_json_ptr root(cJSON_Parse((c.message.substr(0, c.message.size() - 1) + R"(,"devCnt":77})").c_str()));
        request_data_t data;
        data.key_level = c.level;
        data.origin.type = SOCKET_CONNECT_TYPE_UDP;
        data.origin.ip_addr = addr_of("192.0.2.66", 5001);
        data.msgId = 900;
        LogCapture log;
        const Reply r = reply_of(request_handle_UBind(root.get(), &data, dev), data);
        zarn_subdev_list_t rec;
        ASSERT_TRUE(product_subdev_snapshot(dev, &rec));
        EXPECT_STREQ(rec.key, c.key_after);
        if (!c.accepted) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_TRUE(r.text.empty()) << r.text;
            EXPECT_TRUE(log.contains("'a1b2c3d4e5f6' is bound under another key: UBind refused outside pairing"))
                << log.text();
            EXPECT_EQ(rec.dev_type, DEV_TYPE_UDP);
            EXPECT_EQ(rec.f_register, c.flag);
            EXPECT_EQ(ip_of(rec.dev_socket.ip_addr), ip_of(before.ip_addr)) << "the link moved";
            EXPECT_EQ(product_get_host_counters().miniproCnt, miniproCnt) << "a host setting changed";
            EXPECT_FALSE(queued(kDevId));
            continue;
        }
        EXPECT_EQ(r.rc, 0) << log.text();
        EXPECT_EQ(member_text(r.text, "t"), "UBindok");
        EXPECT_EQ(ip_of(rec.dev_socket.ip_addr), "192.0.2.66");
        EXPECT_EQ(rec.msgId, 900u);
        // "devCnt" counts the mini program's own list: a device does not set it.
        EXPECT_EQ(product_get_host_counters().miniproCnt, miniproCnt);
    }
}

// What a binding does not set (the command under way, the room) stays as other threads leave
// it, even when they change it while the binding runs.
TEST_F(Bind, RebindingKeepsWhatOtherThreadsChangedMeanwhile)
{
    static zarn_subdev_ref dev;
    dev = add_subdev(kDevId, "30001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, kDevKey);
    ASSERT_TRUE(dev);
    // The change lands while the message's keys are walked (its "lock" is missing).
    static std::atomic<bool> done{false};
    done = false;
    zarn_log_set_sink([](const char *text, size_t len) {
        if (!done && std::string(text, len).find("'lock' key is not exist") != std::string::npos) {
            done = true;
            product_subdev_with(dev, [](zarn_subdev_list_t &d) {
                d.binCmd = R"({"t":"ctl","Pow":1})";
                d.roomId = 7;
            });
        }
    });
    Reply r = handle_text(request_handle_UBind, lan_ubind(kDevKey, "V9.0.0"), dev);
    zarn_log_set_sink(nullptr);
    EXPECT_TRUE(done);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::binCmd), R"({"t":"ctl","Pow":1})");
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::roomId), 7u);
    zarn_subdev_list_t rec;
    product_subdev_snapshot(dev, &rec);
    EXPECT_STREQ(rec.ver, "V9.0.0");
    dev.reset();
}

// A mini program's binding that cannot be stored (here the registry is full) starts nothing and
// applies nothing it carries.
TEST_F(Bind, RefusedMiniProgramBindingStartsNoFileChannel)
{
    for (int k = 0; k < ZARN_SUBDEV_MAX; ++k) {
        char id[17];
        snprintf(id, sizeof id, "b%011d", k);
        ASSERT_TRUE(add_subdev(id, "30001", DEV_TYPE_UDP)) << id;
    }
    product_set_match_status(3);
    product_set_homeId(5);
    const std::string dispatch = product_get_copy(product_get_dis_host);
    LogCapture log;
    Reply r = handle_text(request_handle_UBind,
                          R"({"t":"UBind","homeId":77,"dis":"evil.example","Gnetkey":"Nk654321","GnetID":5,"devCnt":3})",
                          blank("miniApp"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.text.empty());
    EXPECT_FALSE(log.contains("miniApp_file_tcp_thread_create")) << log.text();
    EXPECT_EQ(product_get_homeId(), 5);
    EXPECT_EQ(product_get_copy(product_get_dis_host), dispatch);
    EXPECT_EQ(product_get_match_status(), 3);
    EXPECT_EQ(box_->param_text("Gnetkey"), kGnetkey);
    EXPECT_EQ(product_get_host_counters().miniproCnt, 0u);
    EXPECT_TRUE(events().empty()) << "the room list or another setting went out";
}

TEST_F(Bind, ReleasedDeviceIsResetWithItsOldKeyAndBoundAnewWithANewOne)
{
    ASSERT_EQ(handle_text(request_handle_UBind, lan_ubind(kDevKey), blank(kDevId)).rc, 0);
    zarn_subdev_ref dev = product_get_subdev_form_host(kDevId);
    product_subdev_with(dev, [](zarn_subdev_list_t &d) { d.f_register = SERVER_RELEASE; });
    bincmd_retry_reset_for_test();
    events();

    // Its old key followed by more text proves nothing (cJSON keeps the text cut at the NUL): the
    // binding is refused and the device is not reset.
    {
        LogCapture log;
        EXPECT_EQ(handle_text(request_handle_UBind, lan_ubind("LanSubDevKey0001\\u0000x"), dev).rc, -1);
        EXPECT_FALSE(queued(kDevId)) << "reset on a key cut at its NUL";
        EXPECT_FALSE(log.contains("key paired,old devices,reset it.")) << log.text();
        EXPECT_EQ(field(dev, &zarn_subdev_list_t::f_register), SERVER_RELEASE);
    }

    LogCapture log;
    Reply old_key = handle_text(request_handle_UBind, lan_ubind(kDevKey), dev);
    EXPECT_EQ(old_key.rc, 0);
    EXPECT_TRUE(old_key.text.empty());
    EXPECT_TRUE(log.contains("key paired,old devices,reset it."));
    std::optional<bincmd_retry_view_t> reset = queued(kDevId);
    ASSERT_TRUE(reset);
    EXPECT_NE(reset->cmds.back().find("\"reset\""), std::string::npos) << reset->cmds.back();

    bincmd_retry_reset_for_test();
    Reply new_key = handle_text(request_handle_UBind, lan_ubind(kNewKey), dev);
    EXPECT_EQ(new_key.rc, 0);
    EXPECT_EQ(member_text(new_key.text, "t"), "UBindok");
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::f_register), SERVER_UNREGISTER);
    zarn_subdev_list_t rec;
    product_subdev_snapshot(dev, &rec);
    EXPECT_STREQ(rec.key, kNewKey);
    EXPECT_TRUE(has_event(events(), EVENT_HTTP_DEVINFO_DELETE, std::string("text:") + kDevId));
}

TEST_F(Bind, CentralControllerGetsTheHostKeysOnlyWhilePairingIsOpen)
{
    add_subdev("miniApp", "70205", DEV_TYPE_MINIPRO);
    add_subdev("fc0000000001", "80001", DEV_TYPE_FASTCON);
    const std::string msg = R"({"t":"UBind","mid":"70601","devkey":"CentCtrlKey00001","GnetID":9})";
    Reply closed = handle_text(request_handle_UBind, msg, blank("cc0000000001"));
    ASSERT_EQ(closed.rc, 0);
    EXPECT_EQ(member_text(closed.text, "key"), "<none>");
    EXPECT_EQ(member_text(closed.text, "Gnetkey"), "<none>");

    product_set_match_status(3);
    Reply open = handle_text(request_handle_UBind, msg, product_get_subdev_form_host("cc0000000001"));
    ASSERT_EQ(open.rc, 0);
    EXPECT_EQ(member_text(open.text, "key"), kRandomKey);
    EXPECT_EQ(member_text(open.text, "Gnetkey"), kGnetkey);
    // The count leaves out the mini program and the controller itself.
    EXPECT_EQ(member_text(open.text, "devCnt"), "1");
    EXPECT_EQ(field(product_get_subdev_form_host("cc0000000001"), &zarn_subdev_list_t::hb_ticks), ZARN_HB_TICKS_NEVER);
}

// A device sends its stored "devkey" under the default key at every start, so anyone on the LAN
// can send it back. Outside pairing a binding naming a known device keeps the record's type and
// model whatever "mid" it carries, and the host's keys go only to a record stored as a central
// controller; while pairing is open a device may pair as another model.
TEST_F(Bind, ReplayedBindingKeepsTheStoredModelAndTakesNoHostKey)
{
    struct Case {
        const char *what;
        const char *stored_mid;
        dev_type_t stored_type;
        uint8_t status;
        const char *mid; // the binding's
        dev_type_t type_after;
        const char *mid_after;
        bool keys;
    } cases[] = {
        {"a LAN device's key with a controller's model", "30001", DEV_TYPE_UDP, 1, "70601", DEV_TYPE_UDP, "30001",
         false},
        {"the LAN device's own start", "30001", DEV_TYPE_UDP, 1, "30001", DEV_TYPE_UDP, "30001", false},
        {"a controller's own start", "70601", DEV_TYPE_CENTCTRL, 1, "70601", DEV_TYPE_CENTCTRL, "70601", true},
        {"a controller's key with a LAN device's model", "70601", DEV_TYPE_CENTCTRL, 1, "30001", DEV_TYPE_CENTCTRL,
         "70601", true},
        {"another model while pairing is open", "30001", DEV_TYPE_UDP, 2, "70601", DEV_TYPE_CENTCTRL, "70601", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        product_registry_reset_for_test();
        bincmd_retry_reset_for_test();
        product_set_match_status(c.status);
        zarn_subdev_ref dev = add_subdev(kDevId, c.stored_mid, c.stored_type, 1, SERVER_REGISTERED, kDevKey);
        ASSERT_TRUE(dev);
        zarn_json_ptr root(cJSON_Parse(
            (std::string(R"({"t":"UBind","mid":")") + c.mid + R"(","devkey":")" + kDevKey + R"(","GnetID":9})").c_str()));
        request_data_t data;
        data.key_level = AES_KEY_TYPE_DEFAULT;
        data.origin.type = SOCKET_CONNECT_TYPE_UDP;
        data.origin.ip_addr = addr_of("192.0.2.66", 5001);
        LogCapture log;
        const Reply r = reply_of(request_handle_UBind(root.get(), &data, dev), data);
        ASSERT_EQ(r.rc, 0) << log.text();
        EXPECT_EQ(member_text(r.text, "t"), "UBindok");
        EXPECT_EQ(member_text(r.text, "key"), c.keys ? kRandomKey : "<none>") << r.text;
        EXPECT_EQ(member_text(r.text, "Gnetkey"), c.keys ? kGnetkey : "<none>") << r.text;
        EXPECT_EQ(member_text(r.text, "udpVer"), "1");
        zarn_subdev_list_t rec;
        ASSERT_TRUE(product_subdev_snapshot(dev, &rec));
        EXPECT_EQ(rec.dev_type, c.type_after);
        EXPECT_STREQ(rec.mid, c.mid_after);
        EXPECT_EQ(product_get_host_counters().centctrlCnt, c.type_after == DEV_TYPE_CENTCTRL ? 1u : 0u);
    }
}

// ---- the mini program pairs the host ----

// After a restart the mini program has no record: a binding in its name that proves neither an
// open pairing nor the network key is answered without keys and makes, moves and applies
// nothing; the owner's binding with the network key does, and so does, once the record is there,
// a binding sealed with its key (the cloud settings excepted).
TEST_F(Bind, UnprovedMiniProgramBindingIsAnsweredAndTakesNothing)
{
    product_set_match_status(1);
    product_set_homeId(0);
    product_set_orderID("order-0007");
    sapp_new_device_add_set(0);
    auto bind_from = [](const std::string &message, const char *ip, uint8_t level = AES_KEY_TYPE_DEFAULT) {
        return minipro_bind(message, ip, level);
    };
    const std::string asks = R"("pairMod":1,"devCnt":9,"homeId":55,"hid":"app-1"})";
    LogCapture log;
    Reply r;
    // Another key, and the stored key followed by more text (cJSON keeps it cut at the NUL, so
    // what it holds would equal the stored key): neither proves the network key.
    for (const std::string &key : {std::string("Wrong000"), std::string(kGnetkey) + "\\u0000x"}) {
        SCOPED_TRACE(key);
        r = bind_from(R"({"t":"UBind","Gnetkey":")" + key + R"(","soVer":"V1",)" + asks, "192.0.2.77");
        ASSERT_EQ(r.rc, 0) << log.text();
        EXPECT_EQ(member_text(r.text, "t"), "UBindok");
        EXPECT_EQ(member_text(r.text, "key"), "<none>");
        EXPECT_EQ(member_text(r.text, "Gnetkey"), "<none>");
        // Nor the name the owner's saved configuration is read by.
        EXPECT_EQ(member_text(r.text, "orderID"), "<none>");
        EXPECT_EQ(member_text(r.text, "mappVer"), "3");
        EXPECT_FALSE(product_get_subdev_form_host("miniApp"));
        EXPECT_EQ(sapp_new_device_add_get(), 0) << "the mesh window opened";
        EXPECT_EQ(product_get_host_counters().miniproCnt, 0u);
        EXPECT_EQ(product_get_homeId(), 0);
        EXPECT_FALSE(log.contains("miniApp_file_tcp_thread_create")) << log.text();
    }

    r = bind_from(std::string(R"({"t":"UBind","Gnetkey":")") + kGnetkey + "\"," + asks, "192.0.2.78");
    ASSERT_EQ(r.rc, 0) << log.text();
    EXPECT_EQ(member_text(r.text, "key"), kRandomKey);
    EXPECT_EQ(member_text(r.text, "orderID"), "order-0007");
    zarn_subdev_ref mini = product_get_subdev_form_host("miniApp");
    ASSERT_TRUE(mini);
    EXPECT_EQ(ip_of(field(mini, &zarn_subdev_list_t::dev_socket).ip_addr), "192.0.2.78");
    EXPECT_EQ(sapp_new_device_add_get(), 1);
    EXPECT_EQ(product_get_host_counters().miniproCnt, 9u);
    EXPECT_EQ(product_get_homeId(), 55);
    EXPECT_TRUE(log.contains("miniApp_file_tcp_thread_create")) << log.text();

    // Once it is there, an unproved binding neither moves it nor changes its record.
    r = bind_from(R"({"t":"UBind","hid":"other","devCnt":4})", "192.0.2.77");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(member_text(r.text, "key"), "<none>");
    EXPECT_EQ(member_text(r.text, "orderID"), "<none>");
    zarn_subdev_list_t rec;
    ASSERT_TRUE(product_subdev_snapshot(mini, &rec));
    EXPECT_EQ(ip_of(rec.dev_socket.ip_addr), "192.0.2.78");
    EXPECT_STREQ(rec.hid, "app-1");
    EXPECT_EQ(product_get_host_counters().miniproCnt, 9u);

    sapp_new_device_add_set(0);
    r = bind_from(R"({"t":"UBind","pairMod":1,"devCnt":4,"homeId":66})", "192.0.2.78", AES_KEY_TYPE_RANDOM);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(member_text(r.text, "key"), "<none>");
    EXPECT_EQ(sapp_new_device_add_get(), 1);
    EXPECT_EQ(product_get_host_counters().miniproCnt, 4u);
    EXPECT_EQ(product_get_homeId(), 55);
    EXPECT_EQ(member_text(r.text, "orderID"), "order-0007");
    sapp_new_device_add_set(0);
    product_set_orderID("");
}

// The address the mini program last paired from (the recover test passed while pairing was open)
// is kept in a file across restarts: a binding from there without a record of the mini program
// gets that record back and nothing more (no list count, no mesh window, no host key), one from
// elsewhere gets nothing. A file that does not hold exactly one address and its line end (cut,
// empty, corrupt) is taken as none. Only a pairing writes it: a binding sealed with the host
// random key, or carrying the network key outside pairing, is the mini program's for what it
// asks, but leaves the file as it is.
TEST_F(Bind, KeptAddressOfTheMiniProgramAndFilesThatHoldNone)
{
    product_set_match_status(1);
    sapp_new_device_add_set(0);
    struct Case {
        const char *what;
        std::string text;
        bool owner;
    } cases[] = {
        {"the address and its line end", "192.0.2.81\n", true},
        {"cut before the line end", "192.0.2.81", false},
        {"cut inside the address", "192.0.2.", false},
        {"empty", "", false},
        {"two addresses", "192.0.2.81\n192.0.2.82\n", false},
        {"no address", "miniApp\n", false},
        {"a zero byte inside", std::string("192.0.2.81\0\n", 12), false},
        {"the null address", "0.0.0.0\n", false},
        {"far too long", std::string(4096, '1') + "\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        product_registry_reset_for_test();
        product_host_set_miniproCnt(0);
        box_->root.write(MINIAPP_ADDR_FILE, c.text);
        LogCapture log;
        const Reply r = minipro_bind(R"({"t":"UBind","devCnt":4,"pairMod":1,"soVer":"V1"})", "192.0.2.81");
        ASSERT_EQ(r.rc, 0) << log.text();
        EXPECT_EQ(member_text(r.text, "t"), "UBindok");
        EXPECT_EQ(member_text(r.text, "key"), "<none>");
        EXPECT_EQ(static_cast<bool>(product_get_subdev_form_host("miniApp")), c.owner);
        EXPECT_EQ(log.contains("miniApp_file_tcp_thread_create") || log.contains("miniApp_tcp_thread is"), c.owner)
            << log.text();
        // What it asks of the host needs more than the address.
        EXPECT_EQ(product_get_host_counters().miniproCnt, 0u);
        EXPECT_EQ(sapp_new_device_add_get(), 0) << "the mesh window opened";
        if (!c.owner && !c.text.empty()) {
            EXPECT_TRUE(log.contains("holds no address, taken as none")) << log.text();
        }
        EXPECT_EQ(box_->root.read(MINIAPP_ADDR_FILE), c.text);
        // From another address it is never the owner's.
        product_registry_reset_for_test();
        EXPECT_EQ(minipro_bind(R"({"t":"UBind","devCnt":5})", "192.0.2.82").rc, 0);
        EXPECT_FALSE(product_get_subdev_form_host("miniApp"));
    }

    // Sealed with the host random key, without a record, from a new address: the mini program's
    // (its record there, its list count), but the kept address stays.
    product_registry_reset_for_test();
    box_->root.write(MINIAPP_ADDR_FILE, "192.0.2.81\n");
    const Reply sealed = minipro_bind(R"({"t":"UBind","devCnt":6})", "192.0.2.83", AES_KEY_TYPE_RANDOM);
    ASSERT_EQ(sealed.rc, 0);
    EXPECT_EQ(member_text(sealed.text, "t"), "UBindok");
    zarn_subdev_ref mini = product_get_subdev_form_host("miniApp");
    ASSERT_TRUE(mini);
    EXPECT_EQ(ip_of(field(mini, &zarn_subdev_list_t::dev_socket).ip_addr), "192.0.2.83");
    EXPECT_EQ(product_get_host_counters().miniproCnt, 6u);
    EXPECT_EQ(box_->root.read(MINIAPP_ADDR_FILE), "192.0.2.81\n");

    // The network key outside pairing: the mini program's, with the host's keys, and still not
    // the address it is kept by (a controller's answer carries that key).
    const std::string with_key = std::string(R"({"t":"UBind","Gnetkey":")") + kGnetkey + "\"}";
    const Reply proved = minipro_bind(with_key, "192.0.2.83");
    ASSERT_EQ(proved.rc, 0);
    EXPECT_EQ(member_text(proved.text, "key"), kRandomKey);
    EXPECT_EQ(box_->root.read(MINIAPP_ADDR_FILE), "192.0.2.81\n");

    // Pairing open, the recover test names the address, in a file for the parameters' owner
    // alone to read.
    product_set_match_status(3);
    const Reply paired = minipro_bind(with_key, "192.0.2.83");
    product_set_match_status(1);
    ASSERT_EQ(paired.rc, 0);
    EXPECT_EQ(member_text(paired.text, "key"), kRandomKey);
    EXPECT_EQ(box_->root.read(MINIAPP_ADDR_FILE), "192.0.2.83\n");
    struct stat st {};
    ASSERT_EQ(stat(box_->root.at(MINIAPP_ADDR_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(miniapp_addr_get(), addr_of("192.0.2.83", 0).sin_addr.s_addr);
}

// A start reads the parameters and then looks at the kept address: with no network key stored
// the host belongs to no one's app, and an address left over is removed; with one it stays.
TEST_F(Bind, AStartWithoutANetworkKeyRemovesAKeptAddress)
{
    box_->root.write(MINIAPP_ADDR_FILE, "192.0.2.81\n");
    miniapp_addr_start_check();
    EXPECT_EQ(box_->root.read(MINIAPP_ADDR_FILE), "192.0.2.81\n");

    product_set_Gnetkey("");
    LogCapture log;
    miniapp_addr_start_check();
    EXPECT_FALSE(box_->root.exists(MINIAPP_ADDR_FILE));
    EXPECT_TRUE(log.contains("no network key is stored: the mini program's kept address is removed")) << log.text();
    product_registry_reset_for_test();
    EXPECT_EQ(minipro_bind(R"({"t":"UBind"})", "192.0.2.81").rc, 0);
    EXPECT_FALSE(product_get_subdev_form_host("miniApp"));
    miniapp_addr_start_check(); // nothing to remove: quiet
    product_set_Gnetkey(kGnetkey);
}

TEST_F(Bind, MiniProgramPairing)
{
    const std::string rooms = R"([{"id":11,"sId":1,"name":"hall"},{"id":12,"sId":2,"name":"bed"}])";
    const std::string full = R"({"t":"UBind","mid":"70205","homeId":77,"Gnetkey":"Nk654321","GnetID":5,"devCnt":3,)"
                             R"("province":"P","city":"C","roomList":)" +
                             rooms + "}";
    const std::string no_gnetid = R"({"t":"UBind","mid":"70205","homeId":78})";
    struct Case {
        const char *what;
        uint8_t status;
        std::string message;
        bool answered;
        bool keys; // also: the binding proves itself, so its record is made
        uint8_t status_after;
        int home_after;
        const char *enable; // "<none>" or "0"
    } cases[] = {
        {"pairing open, with GnetID", 3, full, true, true, 1, 77, "<none>"},
        {"pairing open, without GnetID", 3, no_gnetid, true, true, 3, 78, "0"},
        {"paired, wrong network key, GnetID", 1, full, false, false, 1, 0, ""},
        {"paired, wrong network key, no GnetID", 1, no_gnetid, true, false, 1, 0, "<none>"},
        {"paired, right network key", 1, R"({"t":"UBind","mid":"70205","Gnetkey":"Gk123456","homeId":79})", true, true,
         1, 79, "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        product_registry_reset_for_test();
        product_set_match_status(c.status);
        product_set_activation(0, 1);
        product_set_homeId(0);
        product_set_Gnetkey(kGnetkey);
        product_set_host_info_gnetkey(kGnetkey);
        LogCapture log;
        Reply r = handle_text(request_handle_UBind, c.message, blank("miniApp"));
        EXPECT_EQ(r.rc, 0) << log.text();
        EXPECT_EQ(product_get_match_status(), c.status_after);
        EXPECT_EQ(product_get_homeId(), c.home_after);
        if (!c.answered) {
            EXPECT_TRUE(r.text.empty()) << r.text;
            EXPECT_EQ(box_->param_text("Gnetkey"), kGnetkey);
            continue;
        }
        EXPECT_EQ(r.key, AES_KEY_TYPE_DEFAULT);
        EXPECT_EQ(member_text(r.text, "t"), "UBindok");
        EXPECT_EQ(member_text(r.text, "key"), c.keys ? kRandomKey : "<none>");
        EXPECT_EQ(member_text(r.text, "enable"), c.enable);
        EXPECT_EQ(member_text(r.text, "mappVer"), "3");
        EXPECT_EQ(member_text(r.text, "physicalMac").size(), 12u);
        EXPECT_EQ(log.text().find(kRandomKey), std::string::npos);
        zarn_subdev_ref mini = product_get_subdev_form_host("miniApp");
        if (!c.keys) {
            EXPECT_FALSE(mini) << "an unproved binding made the mini program's record";
            continue;
        }
        ASSERT_TRUE(mini);
        EXPECT_EQ(field(mini, &zarn_subdev_list_t::dev_type), DEV_TYPE_MINIPRO);
        EXPECT_STREQ(mini->key, kRandomKey);
    }
}

TEST_F(Bind, PairingSuccessIsAnnouncedAndPersisted)
{
    product_set_match_status(3);
    const std::string msg = R"({"t":"UBind","mid":"70205","homeId":77,"Gnetkey":"Nk654321","GnetID":5,)"
                            R"("province":"P","city":"C","roomList":[{"id":11,"sId":1,"name":"hall"}]})";
    LogCapture log;
    Reply r = handle_text(request_handle_UBind, msg, blank("miniApp"));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(member_text(r.text, "Gnetkey"), "Nk654321");
    std::optional<Published> host = published_on(log.text(), "/host", kRandomKey);
    ASSERT_TRUE(host) << log.text();
    EXPECT_NE(host->inner.find(R"({"cols":["matching"],"dat":["success"]})"), std::string::npos) << host->inner;
    std::vector<Published> params = all_published_on(log.text(), "/parameter", kRandomKey);
    std::string all;
    for (const Published &p : params)
        all += p.inner;
    EXPECT_NE(all.find(R"({"cols":["province","city"],"dat":["P","C"]})"), std::string::npos) << all;
    EXPECT_NE(all.find(R"({"cols":["homeId"],"dat":[77]})"), std::string::npos) << all;
    EXPECT_TRUE(has_event(events(), EVENT_ROOMLIST_PUBLISH, R"(text:[{"id":11,"sId":1,"name":"hall"}])"));
    // The parameter file and every copy hold the new values.
    EXPECT_EQ(box_->param_number("homeId"), 77);
    EXPECT_EQ(box_->param_text("Gnetkey"), "Nk654321");
    EXPECT_EQ(box_->param_number("activation"), 1);
    EXPECT_EQ(box_->param_number("GnetID"), 5);
    for (int k = 0; k < 10; ++k) {
        const std::string copy = box_->root.read("/data/taldero/data/params_file_bk_" + std::to_string(k));
        EXPECT_NE(copy.find("Nk654321"), std::string::npos) << k;
    }
    EXPECT_NE(box_->root.read("/usr/local/etc/zarn_params_bk.json").find("\"homeId\""), std::string::npos);
    EXPECT_EQ(log.text().find("Nk654321"), std::string::npos);
}

TEST_F(Bind, RoomListKeepsTheFirst200RoomsAndAnEmptyListClearsIt)
{
    product_set_match_status(3);
    std::string rooms = "[";
    for (int k = 0; k < 250; ++k)
        rooms += (k ? "," : "") + std::string(R"({"id":)") + std::to_string(1000 + k) + R"(,"sId":)" +
                 std::to_string(k + 1) + R"(,"name":"r)" + std::to_string(k) + "\"}";
    rooms += "]";
    ASSERT_EQ(handle_text(request_handle_UBind,
                          R"({"t":"UBind","mid":"70205","roomList":)" + rooms + "}", blank("miniApp")).rc,
              0);
    dev_roomlist_t room{};
    ASSERT_EQ(product_get_room(199, &room), 0);
    EXPECT_EQ(room.id, 1199u);
    EXPECT_STREQ(room.name, "r199");
    ASSERT_EQ(handle_text(request_handle_UBind,
                          R"({"t":"UBind","mid":"70205","roomList":[]})", blank("miniApp")).rc, 0);
    ASSERT_EQ(product_get_room(0, &room), 0);
    EXPECT_STREQ(room.name, "");
}

// ---- host state and the pairing time-out ----

TEST_F(Bind, PairingRequestFromEveryMatchStatus)
{
    const uint8_t to[] = {3, 2, 2, 3, 3, 2};
    for (uint8_t from = 0; from < 6; ++from) {
        SCOPED_TRACE(static_cast<int>(from));
        product_set_match_status(from);
        zarn_json_ptr msg(cJSON_Parse(R"({"cols":["key"],"dat":["matching"]})"));
        EXPECT_EQ(env_type_1_handle(msg.get(), "", "/host"), 0);
        EXPECT_EQ(product_get_match_status(), to[from]);
        EXPECT_NE(matching_timeout_timer_id(), -1);
    }
}

TEST_F(Bind, PairingTimesOutThirtyMinutesAfterTheLastRequest)
{
    product_set_match_status(0);
    product_set_activation(2, 0);
    zarn_json_ptr req(cJSON_Parse(R"({"cols":["key"],"dat":["matching"]})"));
    ASSERT_EQ(env_type_1_handle(req.get(), "", "/key"), 0);
    for (int k = 0; k < 12000; ++k) // 20 minutes
        timer_handle_bc();
    ASSERT_EQ(env_type_1_handle(req.get(), "", "/key"), 0);
    for (int k = 0; k < 17999; ++k)
        timer_handle_bc();
    EXPECT_FALSE(has_event(events(), EVENT_MATCHING_TIMEOUT));
    timer_handle_bc();
    EXPECT_TRUE(has_event(events(), EVENT_MATCHING_TIMEOUT));

    LogCapture log;
    matching_timeout_handler();
    EXPECT_EQ(product_get_match_status(), 0);
    EXPECT_EQ(matching_timeout_timer_id(), -1);
    EXPECT_EQ(product_get_activation(), 0);
    EXPECT_EQ(box_->param_number("activation"), 0); // set to 2 unsaved, then 0 unsaved
    std::vector<Published> host = all_published_on(log.text(), "/host", kRandomKey);
    ASSERT_EQ(host.size(), 2u) << log.text();
    EXPECT_NE(host[0].inner.find(R"("dat":["fail"])"), std::string::npos);
    EXPECT_NE(host[1].inner.find(R"("dat":["unmatch"])"), std::string::npos);
}

TEST_F(Bind, MeshPairingSuccessEndsThePairing)
{
    zarn_json_ptr req(cJSON_Parse(R"({"cols":["key"],"dat":["matching"]})"));
    zarn_json_ptr pair(cJSON_Parse(R"({"opt":["pair"],"p":["success"]})"));
    ASSERT_EQ(env_type_1_handle(req.get(), "", "/key"), 0);
    // Not waiting for an activation: nothing changes.
    product_set_activation(1, 0);
    EXPECT_EQ(env_type_5_handle(pair.get(), "", "/fastcon/pair"), 0);
    EXPECT_EQ(product_get_match_status(), 3);
    product_set_activation(2, 0);
    EXPECT_EQ(env_type_5_handle(pair.get(), "", "/fastcon/pair"), 0);
    EXPECT_EQ(product_get_match_status(), 1);
    EXPECT_EQ(box_->param_number("activation"), 1);
    EXPECT_EQ(matching_timeout_timer_id(), -1);
}

TEST_F(Bind, BackupParksAPairingAndTakesItUpAfterwards)
{
    struct Case {
        uint8_t from, parked, after;
        bool key_published;
    } cases[] = {{3, 4, 0, true}, {2, 5, 1, true}, {1, 1, 1, false}, {0, 0, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.from));
        product_set_match_status(c.from);
        match_change_by_backup_restore(1);
        EXPECT_EQ(product_get_match_status(), c.parked);
        LogCapture log;
        match_change_by_backup_restore(0);
        EXPECT_EQ(product_get_match_status(), c.after);
        std::optional<Published> key = published_on(log.text(), "/key", kRandomKey);
        EXPECT_EQ(key.has_value(), c.key_published);
        if (key) {
            EXPECT_NE(key->inner.find(R"({"cols":["key"],"dat":["matching"]})"), std::string::npos);
        }
    }
}

TEST_F(Bind, HostStateNames)
{
    auto send = [](const char *list) {
        zarn_json_ptr msg(cJSON_Parse(list));
        return env_type_1_handle(msg.get(), "", "/parameter");
    };
    EXPECT_EQ(send(R"({"cols":["standby"],"dat":[3]})"), 0);
    EXPECT_EQ(zarn_get_standby_flag(), 0); // only 1 leaves 0
    send(R"({"cols":["standby","standby"],"dat":[1,3]})");
    EXPECT_EQ(zarn_get_standby_flag(), 3);
    send(R"({"cols":["standby"],"dat":[1]})");
    send(R"({"cols":["standby"],"dat":[2]})");
    EXPECT_EQ(zarn_get_standby_flag(), 3);
    send(R"({"cols":["scenelock","BindResult","opToken"],"dat":[1,5,{"a":1}]})");
    EXPECT_EQ(zarn_host_scene_lock_get(), 1);
    EXPECT_EQ(zarn_host_bind_result_get(), 5);
    EXPECT_EQ(zarn_host_opGateway_tokens_get(), R"({"a":1})");
    // A number no int holds is no number: nothing is taken from it.
    send(R"({"cols":["scenelock","BindResult","standby"],"dat":[1e10,-1e19,4294967297]})");
    EXPECT_EQ(zarn_host_scene_lock_get(), 1);
    EXPECT_EQ(zarn_host_bind_result_get(), 5);
    EXPECT_EQ(zarn_get_standby_flag(), 3);
    product_set_active_status(0);
    send(R"({"cols":["active"],"dat":[5]})");
    EXPECT_EQ(product_get_active_status(), 0);
    EXPECT_EQ(box_->param_number("active"), 5);
    send(R"({"cols":["key"],"dat":["reset"]})");
    EXPECT_EQ(zarn_host_mqtt_state_get(), 2);
    EXPECT_TRUE(has_event(events(), EVENT_MQTT_SERVER_CHANGE, "num:2"));
    // Malformed lists are refused whole.
    EXPECT_EQ(send(R"({"cols":["standby"]})"), -1);
    EXPECT_EQ(send(R"({"cols":["standby","x"],"dat":[1]})"), -1);
}

// ---- sub-sub-devices ----

namespace {

int lock_converter(const char *mid, const char *input, char *output)
{
    if (strcmp(mid, "2002") != 0 || strstr(input, "bad") != nullptr)
        return -1;
    const char *text = strstr(input, "\"binEvent\"") != nullptr ? R"({"event":"unlocked","user":7})"
                                                                  : R"({"opt":["LockState"],"p":[1]})";
    strcpy(output, text);
    return 0;
}

std::string sub_status(const char *parent, const char *child, const char *body = "AQ==")
{
    return std::string(R"({"t":"binSubStatus","mac":")") + parent + R"(","binSubStatus":{"t":"binStatus","mac":")" +
           child + R"(","mid":"2002","binStatus":")" + body + "\"}}";
}

std::string sub_event(const char *parent, const char *child)
{
    return std::string(R"({"t":"binSubEvent","mac":")") + parent + R"(","binSubEvent":{"t":"anything","mac":")" +
           child + R"(","mid":"2002","binEvent":"Ag=="}})";
}

} // namespace

TEST_F(Bind, SubSubDeviceStatusAndEventsReportThroughTheirParent)
{
    zarn_subsub_converter_set_for_test(lock_converter);
    zarn_subdev_ref gw = add_subdev("gw0000000001", "30001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, kDevKey);
    ASSERT_TRUE(gw);

    // An event before any status: no such child yet.
    EXPECT_EQ(handle_text(request_handle_binSubEvent, sub_event("gw0000000001", "lock00000001"), gw).rc, -1);

    LogCapture log;
    Reply r = handle_text(request_handle_binSubStatus, sub_status("gw0000000001", "lock00000001"), gw);
    EXPECT_EQ(r.rc, 0) << log.text();
    EXPECT_TRUE(r.text.empty());
    zarn_subdev_ref child = product_get_subsubdev_form_host("gw0000000001", "lock00000001");
    ASSERT_TRUE(child);
    EXPECT_EQ(product_subdev_get_data(child), R"({"opt":["LockState"],"p":[1]})");
    std::optional<Published> lock = published_on(log.text(), "lock/status", kRandomKey);
    ASSERT_TRUE(lock) << log.text();
    EXPECT_NE(lock->inner.find(R"("mac":"gw0000000001","sub":"lock00000001")"), std::string::npos) << lock->inner;
    // Its record goes out under the parent's id.
    EXPECT_TRUE(published_on(log.text(), "devInfoHttp/gw0000000001/lock00000001", kRandomKey));
    // A second report reuses the child.
    EXPECT_EQ(handle_text(request_handle_binSubStatus, sub_status("gw0000000001", "lock00000001"), gw).rc, 0);

    log.clear();
    EXPECT_EQ(handle_text(request_handle_binSubEvent, sub_event("gw0000000001", "lock00000001"), gw).rc, 0);
    std::optional<Published> ev = published_on(log.text(), "device/event/lock00000001", kRandomKey);
    ASSERT_TRUE(ev) << log.text();
    EXPECT_NE(ev->inner.find(R"({"event":"unlocked","user":7})"), std::string::npos);
    std::optional<Published> stored = published_on(log.text(), "store4massage/event/lock00000001", kRandomKey);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->inner.find(R"(["{\"event\":\"unlocked\",\"user\":7}"])"), std::string::npos) << stored->inner;
}

TEST_F(Bind, SubSubDeviceReportsThatAreRefused)
{
    zarn_subsub_converter_set_for_test(lock_converter);
    zarn_subdev_ref gw = add_subdev("gw0000000001", "30001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, kDevKey);
    zarn_subdev_ref other = add_subdev("gw0000000002", "30001", DEV_TYPE_UDP, 1, SERVER_REGISTERED, kDevKey);
    // Three children fill the parent; a fourth is refused.
    for (const char *c : {"lock00000001", "lock00000002", "lock00000003"})
        ASSERT_EQ(handle_text(request_handle_binSubStatus, sub_status("gw0000000001", c), gw).rc, 0);
    EXPECT_EQ(handle_text(request_handle_binSubStatus, sub_status("gw0000000001", "lock00000004"), gw).rc, -1);
    // Reports in another device's name.
    EXPECT_EQ(handle_text(request_handle_binSubStatus, sub_status("gw0000000001", "lock00000005"), other).rc, -1);
    EXPECT_EQ(handle_text(request_handle_binSubStatus,
                          sub_status("gw0000000002", "lock00000006"), blank("gw0000000002")).rc,
              -1);
    EXPECT_FALSE(product_get_subsubdev_form_host("gw0000000002", "lock00000006"));
    // A report that fails to decode leaves the new child registered.
    EXPECT_EQ(handle_text(request_handle_binSubStatus,
                          sub_status("gw0000000002", "lock00000007", "bad"), other).rc, -1);
    EXPECT_TRUE(product_get_subsubdev_form_host("gw0000000002", "lock00000007"));
    // A child id that cannot be a topic level.
    EXPECT_EQ(handle_text(request_handle_binSubStatus, sub_status("gw0000000002", "lock/1"), other).rc, -1);
}
