// Converter plug-in commands for LAN UDP sub-devices: the request line a plug-in is handed, the
// bound on what it gives back, the scene, room and report-period settings and the name/value
// helpers. Plug-ins are copied into a temporary box root: the simulated LAN sub-device's
// lib30001.so for the device's real road, and small test plug-ins (plugins/) that echo their
// input or answer with an output of a chosen length.
//
// What a setting sends is read from the binCmd retry list (LAN devices) or from the local-bus
// publisher's log lines (central controllers); nothing here runs the retry list's thread.
#include "core/device_handle.h"
#include "core/zarn_bincmd.h"
#include "core/zarn_registry.h"
#include "core/zarn_send_handles.h"
#include "core/zarn_subdev_ctrl.h"
#include "core/zarn_udpdev_cmd.h"

#include "corvel_testkit.h"
#include "zarn_aes.h"
#include "zarn_json.h"
#include "zarn_log.h"
#include "zarn_path.h"
#include "zarn_product.h"
#include "zarn_testkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace corvel_test;
using zarn_test::LevelGuard;
using zarn_test::LogCapture;

namespace {

// Tests drive the UDP sub-device command layer against the fresh registry that SetUp builds. Each
// test registers devices with add(), calls a conversion, setting or helper function, then checks
// the return code, the caller's buffer, the captured log and what the binCmd retry list holds,
// read through queued(). The plug-ins are installed under the model ids kLanSub, kEcho and kSized,
// so a device's mid picks which plug-in converts its commands. announced() opens each logged pack
// with kDevKey, the key add() gives every device. TearDown empties the retry list and the registry
// so nothing carries over to the next test.
constexpr char kHostId[] = "02fc000000011234";
constexpr char kRandomKey[] = "Rk3vN9wP!m2Zr6Lc";
constexpr char kDevKey[] = "D3v1c3K3y0123456";
constexpr char kUdpId[] = "a1b2c3d4e5f6";
constexpr char kCcId[] = "cc0000000001";
constexpr char kLanSub[] = "30001";
constexpr char kEcho[] = "90001";
constexpr char kSized[] = "90002";
constexpr char kPow[] = R"({"t":"cmd","opt":["Pow"],"p":[1]})";

// Event handler given to EventLoopSuite: it passes each event's context to zarn_event_ctx_take and
// returns 0, so events raised during a test have no further effect here.
int drop_event(zarn_event_loop_t, void *ctx)
{
    zarn_event_ctx_take(ctx);
    return 0;
}

std::string b64(const std::string &s)
{
    // Sized for standard base64, four characters per started group of three bytes plus one for a
    // terminator: 5 bytes give 4*((5+2)/3)+1 = 9; the count Base64Encode returns then trims the
    // string.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(Base64Encode(s.c_str(), out.data(), static_cast<int>(s.size()))));
    return out;
}

// The device's binParam as the "binStatus" handler keeps it.
std::string binParam_of_state(const std::string &state)
{
    const std::string text = b64(state);
    // originLength is the length of the encoded text, not of the state: kState is 35 bytes, so its
    // base64 is 48 characters and originLength is 48.
    return "{\"base64Param\":\"" + text + "\",\"originLength\":" + std::to_string(text.size()) + "}";
}

// Every LAN device made by add() carries this state in binParam, and the echo plug-in's request
// line shows its base64.
const std::string kState = R"({"opt":["Pow","SetTem"],"p":[0,26]})";

class UdpdevCmd : public EventLoopSuite<drop_event> {
protected:
    // INFO keeps the info-level lines the tests search for in captured logs;
    // Base64BufferOfACommand raises it to DEBUG with a guard of its own.
    LevelGuard level_{ZARN_LOG_INFO};

    void SetUp() override
    {
        // The registry is rebuilt first, so each test starts with no devices; a failed credential
        // store aborts the setup.
        fresh_registry(kHostId);
        ASSERT_EQ(product_store_credential(PRODUCT_CRED_RANDOM_KEY, kRandomKey), 0);
        // Commands left queued by an earlier test would otherwise show up in queued() and in the
        // snapshot counts.
        bincmd_retry_reset_for_test();
        // Each plug-in goes in under its model id; a device whose mid has no installed plug-in
        // fails to convert, as the 70999 cases show.
        install(ZARN_LANSUB_PLUGIN, kLanSub);
        install(ZARN_TEST_PLUGIN_ECHO, kEcho);
        install(ZARN_TEST_PLUGIN_SIZED, kSized);
    }
    void TearDown() override
    {
        bincmd_retry_reset_for_test();
        product_registry_reset_for_test();
    }

    static void install(const char *built, const std::string &mid)
    {
        // The directory passes through zarn_path, so the plug-ins land under the test's root and
        // not in the real path.
        install_plugin(zarn_path("/data/taldero/data/lib/"), built, mid);
    }

    // A registered device with its own key; LAN devices with the binParam of kState.
    static zarn_subdev_ref add(const char *mac, const char *mid, dev_type_t type, unsigned room = 0,
                               const char *ver = "V1.0.0")
    {
        zarn_subdev_list_t d;
        // snprintf truncates over-long text to the struct's array and always terminates it.
        snprintf(d.mac, sizeof d.mac, "%s", mac);
        snprintf(d.mid, sizeof d.mid, "%s", mid);
        snprintf(d.ver, sizeof d.ver, "%s", ver);
        snprintf(d.key, sizeof d.key, "%s", kDevKey);
        d.dev_type = type;
        d.roomId = room;
        d.f_register = SERVER_REGISTERED;
        // Only UDP devices get a binParam; central controllers and CAN devices are added with it
        // empty.
        if (type == DEV_TYPE_UDP)
            d.binParam = binParam_of_state(kState);
        return product_add_subdev_to_host(&d);
    }

    static std::vector<std::string> queued(const char *mac)
    {
        // Returns the commands of the first entry whose mac matches, in queue order, or an empty
        // vector when none does, so tests compare whole vectors and catch extra or missing
        // commands.
        for (const bincmd_retry_view_t &v : bincmd_retry_list_snapshot())
            if (v.mac == mac)
                return v.cmds;
        return {};
    }

    // The plain texts of the "/binRequest" announcements in a log, opened with the device key.
    static std::vector<std::string> announced(const std::string &log)
    {
        std::vector<std::string> out;
        const std::string head = "binrequest is ";
        // Each pass searches from one past the last match, so every announcement in the log is
        // read once.
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
            // With no newline after the match, find gives npos and substr takes the rest of the
            // log.
            const std::string line = log.substr(at + head.size(), log.find('\n', at) - at - head.size());
            // The envelope JSON comes before the topic marker; if the marker is missing, sep is
            // npos and the whole line is parsed.
            const size_t sep = line.rfind(",topic  --> ");
            zarn_json_ptr env(cJSON_Parse(line.substr(0, sep).c_str()));
            const char *pack = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(env.get(), "pack"));
            // Failures become marker strings, so a bad pack shows up in the vector comparison.
            out.push_back(pack ? zarn_aes_decrypt_str(kDevKey, pack).value_or("<does not open>") : "<no pack>");
        }
        return out;
    }
};

} // namespace

// ---- conversion ----

TEST_F(UdpdevCmd, PluginIsHandedTheRequestLine)
{
    // The echo plug-in answers with "json_to_hex|" followed by its input, so the buffer shows
    // exactly the line it was handed.
    zarn_subdev_ref dev = add(kUdpId, kEcho, DEV_TYPE_UDP);
    LogCapture log;
    std::vector<char> buf(1024, '#');
    ASSERT_EQ(zarn_json_to_hex_to_buffer(kPow, dev, buf.data(), 1024), 0) << log.text();
    // requestParam is the command in base64 and binParam is the device's base64Param; the space
    // before "ver" must match the conversion's text byte for byte.
    const std::string line = "{\"requestParam\":\"" + b64(kPow) + "\",\"binParam\":\"" + b64(kState) +
                             "\", \"ver\":\"V1.0.0\"}";
    EXPECT_EQ(std::string(buf.data()), "json_to_hex|" + line);
    EXPECT_TRUE(log.contains("]: cmdbuf -> " + line + "\n")) << log.text();
    // The bracketed count is the output length: the 12 characters of "json_to_hex|" plus the line.
    EXPECT_TRUE(log.contains("]: [" + std::to_string(12 + line.size()) + "]json_to_hex output -> json_to_hex|"))
        << log.text();
}

// The sized plug-in answers with as many 'A's as the device's ver names, so ver sets the output
// length in each case.
TEST_F(UdpdevCmd, OutputMustLeaveRoomForTheTerminator)
{
    struct Case {
        const char *ver;
        int bufsize;
        bool ok;
    } cases[] = {
        {"1023", 1024, true}, {"1024", 1024, false}, {"0", 1024, true},   {"5119", 5120, true},
        {"5120", 5120, false}, {"9000", 5120, false}, {"-7", 1024, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ver) + " into " + std::to_string(c.bufsize));
        product_registry_reset_for_test();
        zarn_subdev_ref dev = add(kUdpId, kSized, DEV_TYPE_UDP, 0, c.ver);
        // A guard after the caller's buffer: nothing may reach it.
        std::vector<char> buf(static_cast<size_t>(c.bufsize) + 16, '#');
        LogCapture log;
        const int rc = zarn_json_to_hex_to_buffer(kPow, dev, buf.data(), c.bufsize);
        // The 16 guard bytes must stay '#' in every case, success or refusal.
        EXPECT_EQ(std::string(buf.end() - 16, buf.end()), std::string(16, '#'));
        if (c.ok) {
            EXPECT_EQ(rc, 0);
            const size_t n = static_cast<size_t>(atoi(c.ver));
            EXPECT_EQ(std::string(buf.data()), std::string(n, 'A'));
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(log.contains(std::string("]: [") + c.ver + "]json_to_hex is fail!\n")) << log.text();
            // A refused output leaves every byte of the caller's buffer as it was.
            EXPECT_EQ(std::string(buf.begin(), buf.end() - 16), std::string(static_cast<size_t>(c.bufsize), '#'))
                << "a refused output is not copied";
        }
    }
}

TEST_F(UdpdevCmd, Base64BufferOfACommand)
{
    struct Case {
        size_t n, size;
    } cases[] = {{0, 1}, {1, 5}, {3, 9}, {47, 65}, {48, 66}, {49, 70}, {96, 131}, {100, 139}};
    for (const Case &c : cases)
        EXPECT_EQ(zarn_udpdev_b64_bufsize(c.n), c.size) << c.n;
    // Whatever the size, it must hold the encoded text plus a terminator for every length from 0
    // to 299.
    for (size_t n = 0; n < 300; ++n) {
        const std::string cmd(n, 'x');
        EXPECT_LE(b64(cmd).size() + 1, zarn_udpdev_b64_bufsize(n)) << n;
    }

    zarn_subdev_ref dev = add(kUdpId, kEcho, DEV_TYPE_UDP);
    LevelGuard debug(ZARN_LOG_DEBUG);
    LogCapture log;
    const std::string cmd = R"({"t":"cmd","opt":["Power","SetTem"],"p":[1,220]})"; // 48 bytes
    ASSERT_EQ(cmd.size(), 48u);
    std::vector<char> buf(1024, '\0');
    EXPECT_EQ(zarn_json_to_hex_to_buffer(cmd.c_str(), dev, buf.data(), 1024), 0);
    // The first debug line gives the command length with the size reserved for it; the second
    // gives 64, the base64 length of 48 bytes (16 groups of four), followed by the text itself.
    EXPECT_TRUE(log.contains("]: cmd_size -> 48; enCmdLen -> 66\n")) << log.text();
    EXPECT_TRUE(log.contains("]: cmd_size -> 64; " + b64(cmd) + "\n")) << log.text();
}

TEST_F(UdpdevCmd, ConversionRefusals)
{
    zarn_subdev_ref dev = add(kUdpId, kLanSub, DEV_TYPE_UDP);
    zarn_subdev_ref bare = add("a1b2c3d4e5f7", kLanSub, DEV_TYPE_UDP);
    // binParam emptied after add(), giving a LAN device with no stored state.
    product_subdev_with(bare, [](zarn_subdev_list_t &d) { d.binParam.clear(); });
    zarn_subdev_ref no_b64 = add("a1b2c3d4e5f8", kLanSub, DEV_TYPE_UDP);
    // The key is spelled with a capital B; it must be refused as having no base64Param, so the
    // lookup is case-sensitive.
    product_subdev_with(no_b64, [](zarn_subdev_list_t &d) { d.binParam = R"({"Base64Param":"e30="})"; });
    // A quote in ver would end its string early in the request line, which is built as text; the
    // conversion refuses it.
    zarn_subdev_ref quoted = add("a1b2c3d4e5f9", kEcho, DEV_TYPE_UDP, 0, "V1\",\"x\":\"1");
    zarn_subdev_ref no_plugin = add("a1b2c3d4e5fa", "70999", DEV_TYPE_UDP);
    zarn_subdev_ref bad_mid = add("a1b2c3d4e5fb", kLanSub, DEV_TYPE_UDP);
    // A mid holding a path is refused before any plug-in is looked up.
    product_subdev_with(bad_mid, [](zarn_subdev_list_t &d) { snprintf(d.mid, sizeof d.mid, "../30001"); });

    // Shared by the cases; it is refilled with '#' before each one and must stay untouched, even
    // in the case that passes nullptr instead.
    char buf[1024];
    struct Case {
        const char *what;
        const char *cmd;
        zarn_subdev_ref dev;
        char *buffer;
        int bufsize;
        std::string warning;
    } cases[] = {
        {"no command", nullptr, dev, buf, 1024, "json_cmd or dev_list or buffer or bufsize is illegal"},
        {"no device", kPow, nullptr, buf, 1024, "json_cmd or dev_list or buffer or bufsize is illegal"},
        {"no buffer", kPow, dev, nullptr, 1024, "json_cmd or dev_list or buffer or bufsize is illegal"},
        {"no size", kPow, dev, buf, 0, "json_cmd or dev_list or buffer or bufsize is illegal"},
        {"negative size", kPow, dev, buf, -1, "json_cmd or dev_list or buffer or bufsize is illegal"},
        {"no binParam", kPow, bare, buf, 1024, "'a1b2c3d4e5f7' binParam is NULL, Unable to control!"},
        {"no base64Param", kPow, no_b64, buf, 1024, "'a1b2c3d4e5f8' binParam has no base64Param, Unable to control!"},
        {"version with a quote", kPow, quoted, buf, 1024, "'a1b2c3d4e5f9' base64Param or ver cannot be quoted"},
        {"no plug-in", kPow, no_plugin, buf, 1024, "[-1]json_to_hex is fail!"},
        {"model id that is a path", kPow, bad_mid, buf, 1024, "is not a model id, no plug-in for it"},
        {"plug-in refuses", "not json", dev, buf, 1024, "[-1]json_to_hex is fail!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        memset(buf, '#', sizeof buf);
        LogCapture log;
        EXPECT_EQ(zarn_json_to_hex_to_buffer(c.cmd, c.dev, c.buffer, c.bufsize), -1);
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));
    }
}

// The road of an app command to a LAN UDP device: the fan-out converts the JSON "cmd" through
// the model's plug-in and queues and announces what the plug-in made.
TEST_F(UdpdevCmd, AppCommandReachesTheLanDeviceAsThePluginsBinCmd)
{
    zarn_subdev_ref dev = add(kUdpId, kLanSub, DEV_TYPE_UDP);
    LogCapture log;
    // The LAN plug-in turns the "cmd" into a "binCmd" with the same opt and p; the result is
    // queued once and announced once, the announced text ending in a newline.
    ASSERT_EQ(product_subdev_ctrl_handle(dev, kPow, strlen(kPow)), 0);
    const std::string binCmd = R"({"t":"binCmd","opt":["Pow"],"p":[1]})";
    EXPECT_EQ(queued(kUdpId), std::vector<std::string>{binCmd}) << log.text();
    EXPECT_EQ(announced(log.text()), std::vector<std::string>{binCmd + "\n"});

    // The same into the device's own binCmd.
    EXPECT_EQ(zarn_json_to_hex_handle(R"({"t":"cmd","cols":["SetTem"],"dat":[22]})", dev), 0);
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::binCmd), R"({"t":"binCmd","opt":["SetTem"],"p":[22]})");
    EXPECT_EQ(zarn_json_to_hex_handle("not json", dev), -1);
}

// ---- settings ----

TEST_F(UdpdevCmd, ReportPeriod)
{
    zarn_subdev_ref dev = add(kUdpId, kLanSub, DEV_TYPE_UDP);
    LogCapture log;
    // The period setting is a ReportFreq binCmd with 60.
    EXPECT_EQ(zarn_udpdev_set_reportFreq(dev), 0);
    EXPECT_EQ(queued(kUdpId), std::vector<std::string>{R"({"t":"binCmd","opt":["ReportFreq"],"p":[60]})"});

    zarn_subdev_ref bare = add("a1b2c3d4e5f7", kLanSub, DEV_TYPE_UDP);
    product_subdev_with(bare, [](zarn_subdev_list_t &d) { d.binParam.clear(); });
    zarn_subdev_ref no_plugin = add("a1b2c3d4e5f8", "70999", DEV_TYPE_UDP);
    struct Case {
        zarn_subdev_ref dev;
        const char *warning;
    } cases[] = {
        {nullptr, "dev_list is NULL"},
        {bare, "binParam is NULL"},
        {no_plugin, "zarn_json_to_hex_to_buffer fail!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.warning);
        log.clear();
        EXPECT_EQ(zarn_udpdev_set_reportFreq(c.dev), -1);
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
    }
    // None of the refused calls queued anything; only the first device's command is left.
    EXPECT_EQ(bincmd_retry_list_snapshot().size(), 1u);
}

TEST_F(UdpdevCmd, DefaultSceneOfALanDevice)
{
    zarn_subdev_ref dev = add(kUdpId, kLanSub, DEV_TYPE_UDP, 7);
    LogCapture log;
    // With the second argument true, the device's scene flag must be set; the log prints the flag
    // and 0 for binParam present, where a device without binParam shows 1.
    EXPECT_EQ(zarn_udpdev_set_scene(dev, true, 1, 1, nullptr, nullptr), -1) << "the device owes no default scene";
    EXPECT_TRUE(log.contains("dev_list->scene: 0,binParam:0")) << log.text();
    EXPECT_TRUE(bincmd_retry_list_snapshot().empty());

    product_subdev_with(dev, [](zarn_subdev_list_t &d) { d.scene = 1; });
    EXPECT_EQ(zarn_udpdev_set_scene(dev, true, 1, 1, nullptr, nullptr), 0);
    // No command is passed, yet a Pow-on command goes out with the scene fields and the device's
    // roomId 7, followed by a ReportFreq setting.
    EXPECT_EQ(queued(kUdpId), (std::vector<std::string>{
                                  R"({"t":"binCmd","opt":["Pow"],"p":[1],"sceneId":1,"operType":1,"roomId":7})",
                                  R"({"t":"binCmd","opt":["ReportFreq"],"p":[60]})",
                              }));
    // Sending the default scene clears the flag, so a second call is refused.
    EXPECT_EQ(field(dev, &zarn_subdev_list_t::scene), 0);
    EXPECT_EQ(zarn_udpdev_set_scene(dev, true, 1, 1, nullptr, nullptr), -1) << "owed once";
}

TEST_F(UdpdevCmd, SceneSettingsSent)
{
    zarn_subdev_ref udp = add(kUdpId, kLanSub, DEV_TYPE_UDP, 7);
    zarn_subdev_ref cc = add(kCcId, "6601", DEV_TYPE_CENTCTRL, 3);
    const std::string cc_cmd = R"({"t":"cmd","opt":["Scene"],"p":[2]})";
    struct Case {
        const char *what;
        zarn_subdev_ref dev;
        int sceneId, operType;
        const char *cmd, *reqId;
        // Scene fields are appended after the converted command in the order sceneId, operType,
        // reqId when given, then the device's roomId.
        std::string sent;
    } cases[] = {
        {"LAN device into a scene", udp, 12, 1, R"({"t":"cmd","opt":["Pow"],"p":[0]})", "r-1",
         R"({"t":"binCmd","opt":["Pow"],"p":[0],"sceneId":12,"operType":1,"reqId":"r-1","roomId":7})"},
        {"LAN device out of a scene", udp, 12, 2, nullptr, nullptr,
         R"({"t":"binCmd","sceneId":12,"operType":2,"roomId":7})"},
        {"controller into a scene", cc, 5, 1, cc_cmd.c_str(), "r-2",
         R"({"t":"cmd","opt":["Scene"],"p":[2],"sceneId":5,"operType":1,"reqId":"r-2","roomId":3})"},
        {"controller out of a scene, nothing converted", cc, 5, 2, "ignored", nullptr,
         R"({"t":"cmd","sceneId":5,"operType":2,"roomId":3})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Reset per case, so queued() holds this case's command alone.
        bincmd_retry_reset_for_test();
        LogCapture log;
        EXPECT_EQ(zarn_udpdev_set_scene(c.dev, false, c.sceneId, c.operType, c.cmd, c.reqId), 0) << log.text();
        if (c.dev == udp) {
            EXPECT_EQ(queued(kUdpId), std::vector<std::string>{c.sent});
        } else {
            std::optional<Published> req =
                published_on(log.text(), std::string("/jsonRequest/") + kHostId + "/" + kCcId, kDevKey);
            ASSERT_TRUE(req) << log.text();
            EXPECT_EQ(req->inner, c.sent + "\n");
            // A controller's command passes through without plug-in conversion.
            EXPECT_FALSE(log.contains("json_to_hex"));
        }
    }
}

TEST_F(UdpdevCmd, SceneSettingsRefused)
{
    zarn_subdev_ref udp = add(kUdpId, kLanSub, DEV_TYPE_UDP, 7);
    zarn_subdev_ref bare = add("a1b2c3d4e5f7", kLanSub, DEV_TYPE_UDP);
    product_subdev_with(bare, [](zarn_subdev_list_t &d) { d.binParam.clear(); });
    zarn_subdev_ref cc = add(kCcId, "6601", DEV_TYPE_CENTCTRL, 3);
    zarn_subdev_ref can = add("ca0000000001", "1001", DEV_TYPE_CAN);
    // 16 characters before the run of 1100 and 2 after make 1118, longer than the 1023 a 1024-byte
    // buffer leaves, as the warning in the last case says.
    const std::string long_cmd = R"({"t":"cmd","x":")" + std::string(1100, 'x') + "\"}";
    struct Case {
        const char *what;
        zarn_subdev_ref dev;
        int operType;
        const char *cmd;
        std::string warning;
    } cases[] = {
        {"no device", nullptr, 1, "{}", "dev_list is NULL"},
        {"LAN device without binParam", bare, 1, "{}", "dev_list->scene: 0,binParam:1"},
        {"no command to set", udp, 1, nullptr, "dev_list->scene: 0,binParam:0"},
        {"another type", can, 1, "{}", "dev type:"},
        {"command the plug-in refuses", udp, 1, "not json", "zarn_json_to_hex_to_buffer fail!"},
        {"controller command that is not JSON", cc, 1, "not json", "joutbinCmd cjson prarse fail!"},
        {"controller command over the buffer", cc, 1, long_cmd.c_str(), "scene cmd is too long (1118 > 1023)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(zarn_udpdev_set_scene(c.dev, false, 4, c.operType, c.cmd, nullptr), -1);
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
        // No refused setting may reach the publisher or, checked after the loop, the retry list.
        EXPECT_FALSE(log.contains("publish package")) << log.text();
    }
    EXPECT_TRUE(bincmd_retry_list_snapshot().empty());
}

TEST_F(UdpdevCmd, RoomOfALanDevice)
{
    zarn_subdev_ref udp = add(kUdpId, kLanSub, DEV_TYPE_UDP);
    zarn_subdev_ref cc = add(kCcId, "6601", DEV_TYPE_CENTCTRL);
    LogCapture log;
    EXPECT_EQ(zarn_udpdev_set_roomId(udp, 5), 0);
    const std::string setting = R"({"t":"binCmd","roomId":5})";
    EXPECT_EQ(queued(kUdpId), std::vector<std::string>{setting});
    EXPECT_TRUE(log.contains("]: subdev_udp_bincmd_ctrl ok.\n")) << log.text();
    EXPECT_EQ(announced(log.text()), std::vector<std::string>{setting + "\n"});

    log.clear();
    // Room settings are only for LAN devices: a controller is refused as well as a null device.
    EXPECT_EQ(zarn_udpdev_set_roomId(cc, 5), -1);
    EXPECT_EQ(zarn_udpdev_set_roomId(nullptr, 5), -1);
    EXPECT_TRUE(log.contains("dev_list is NULL"));
    EXPECT_FALSE(log.contains("publish package")) << log.text();
    EXPECT_TRUE(announced(log.text()).empty());
    // Only the first room setting stays queued.
    EXPECT_EQ(bincmd_retry_list_snapshot().size(), 1u);
}

// ---- name/value helpers ----

TEST_F(UdpdevCmd, StatusListsBecomeNameValuePairs)
{
    struct Case {
        const char *in;
        const char *out;
        const char *warning;
    } cases[] = {
        {R"({"opt":["Pow","Mod"],"p":[1,"auto"]})", R"({"Pow":1,"Mod":"auto"})", nullptr},
        {R"({"opt":["Pow"],"p":[1.5]})", R"({"Pow":1})", nullptr},
        // A number past an int is no value of the device: its name is left out, with a warning.
        {R"({"opt":["Pow","Lum"],"p":[1e10,2147483647]})", R"({"Lum":2147483647})",
         "Pow: 10000000000 is no integer, left out"},
        {R"({"opt":["Lum","Pow"],"p":[-2147483648,-1e19]})", R"({"Lum":-2147483648})",
         "Pow: -1e+19 is no integer, left out"},
        {R"({"opt":["Pow","Mod"],"p":[2147483648,"auto"]})", R"({"Mod":"auto"})",
         "Pow: 2147483648 is no integer, left out"},
        {R"({"opt":["A","B"],"p":[[1,2],{"x":1}]})", R"({"A":[1,2],"B":{"x":1}})", nullptr},
        {R"({"opt":["Pow",3,"Mod"],"p":[1,2,"cool"]})", R"({"Pow":1,"Mod":"cool"})",
         "jtemp_opt->type is not cJSON_String!"},
        {R"({"opt":["Pow","On","Nil"],"p":[1,true,null]})", R"({"Pow":1})", "jtemp_p->type is ERR!"},
        {R"({"opt":["Pow","Mod"],"p":[1]})", R"({"Pow":1})", nullptr},
        {R"({"opt":["Pow","Pow"],"p":[1,0]})", R"({"Pow":1,"Pow":0})", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        zarn_json_ptr in(cJSON_Parse(c.in));
        zarn_json_ptr out(cJSON_CreateObject());
        LogCapture log;
        EXPECT_EQ(zarn_cjson_array_to_keypair(in.get(), out.get()), 0);
        EXPECT_EQ(zarn_json_print(out.get()), c.out);
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        }
    }

    // Refused input: opt missing, not an array or empty, or p empty; each returns -1 and adds
    // nothing to the output.
    const char *refused[] = {R"({"p":[1]})", R"({"opt":"Pow","p":[1]})", R"({"opt":[],"p":[1]})",
                             R"({"opt":["Pow"],"p":[]})"};
    for (const char *in : refused) {
        SCOPED_TRACE(in);
        zarn_json_ptr j(cJSON_Parse(in));
        zarn_json_ptr out(cJSON_CreateObject());
        EXPECT_EQ(zarn_cjson_array_to_keypair(j.get(), out.get()), -1);
        EXPECT_EQ(zarn_json_print(out.get()), "{}");
    }
    LogCapture log;
    zarn_json_ptr out(cJSON_CreateObject());
    EXPECT_EQ(zarn_cjson_array_to_keypair(nullptr, out.get()), -1);
    EXPECT_TRUE(log.contains("input is NULL!"));
}

TEST_F(UdpdevCmd, ShadowDataTakesTheNamedValues)
{
    zarn_subdev_ref dev = add(kUdpId, kLanSub, DEV_TYPE_UDP);
    ASSERT_EQ(product_subdev_set_data(dev, R"({"opt":["Pow","SetTem","Mod"],"p":[0,26,"auto"],"t":"dat"})"), 0);
    zarn_json_ptr names(cJSON_Parse(R"(["SetTem","Unknown","Pow"])"));
    zarn_json_ptr values(cJSON_Parse(R"([22,5,{"on":1}])"));
    // Values are written by name into the stored data: SetTem takes 22 and Pow takes the object,
    // "Unknown" is skipped and Mod keeps "auto".
    EXPECT_EQ(zarn_update_shadow_data(names.get(), values.get(), dev), 0);
    EXPECT_EQ(product_subdev_get_data(dev), R"({"opt":["Pow","SetTem","Mod"],"p":[{"on":1},22,"auto"],"t":"dat"})");

    ASSERT_EQ(product_subdev_set_data(dev, "not json"), 0);
    // Stored data that does not parse is refused and left as it was.
    EXPECT_EQ(zarn_update_shadow_data(names.get(), values.get(), dev), -1);
    EXPECT_EQ(product_subdev_get_data(dev), "not json");
    EXPECT_EQ(zarn_update_shadow_data(nullptr, values.get(), dev), -1);
}
