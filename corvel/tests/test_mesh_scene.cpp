// Scene requests of the mesh component against the simulated devices' plug-ins: deletions held
// back for panels and struck or flushed later, scene actions, panel key bindings kept in their
// store, key removal, running a scene and the scene-lock flags. What each request queues is read
// from the send rings (payloads of the stand-in payload library: tag, scene id high byte first,
// address low byte first).
#include "mesh_testkit.h"

#include "mesh/fastcon_event.h"
#include "mesh/fastcon_init.h"
#include "mesh/fastcon_main.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_scene.h"

#include "zarn_product.h"

#include <cstring>
#include <functional>

using namespace mesh_test;

namespace {

constexpr char kLight[] = "a4c1380a0b05";  // light, address 5
constexpr char kPanel[] = "a4c1380a0b0d";  // switch panel, address 13
constexpr char kPanel2[] = "a4c1380a0b0e"; // scene panel 70721, address 14
constexpr char kPanel5[] = "a4c1380a0b0f"; // scene panel 70724, address 15 (keys go back to scene 5)

class MeshScene : public MeshTest {
protected:
    void SetUp() override
    {
        MeshTest::SetUp();
        install_light_plugin("70314");
        for (const char *mid : {"80401", "70721", "70724"})
            install_panel_plugin(mid);
        add_rows({row(5, kLight, "70314"), row(13, kPanel, "80401"), row(13, kPanel, "80401"),
                  row(14, kPanel2, "70721"), row(15, kPanel5, "70724")});
    }
    static void dispatch(const char *topic, const std::string &inner)
    {
        fastcon_event_dispatch_handle(topic, package(inner).c_str());
    }
    static std::string deletion(int scene, std::initializer_list<const char *> macs)
    {
        std::string list;
        for (const char *m : macs)
            list += std::string(list.empty() ? "" : ",") + "\"" + m + "\"";
        return R"({"subSceneID":)" + std::to_string(scene) + R"(,"type":"delete","subMac":[)" + list + "]}";
    }
    // A set package: the device command ("opt" [what], "p" [1]) as the text "cmd" (sub empty:
    // no device).
    static std::string set(int scene, const char *sub, const char *reqId = "r1", const char *what = "Pow")
    {
        std::string cmd = sub[0] != '\0' ? std::string(R"({\"t\":\"cmd\",\"sub\":\")") + sub +
                                                R"(\",\"opt\":[\")" + what + R"(\"],\"p\":[1]})"
                                         : std::string(R"({\"t\":\"cmd\"})");
        return R"({"subSceneID":)" + std::to_string(scene) + R"(,"cmd":")" + cmd + R"(","reqId":")" + reqId + "\"}";
    }
    static std::string key_request(int scene, const char *mac, int keyid, const char *type, const char *reqId = "k1")
    {
        return R"({"subSceneID":)" + std::to_string(scene) + R"(,"subMac":")" + mac + R"(","keyid":)" +
               std::to_string(keyid) + R"(,"type":")" + type + R"(","reqId":")" + reqId + "\"}";
    }
    static std::vector<host_fastcon_scene_devcie_info_t> bindings()
    {
        std::vector<host_fastcon_scene_devcie_info_t> rows;
        fastcon_scene_info_sql_table_select(FASTCON_SCENE_DB, FASTCON_SCENE_TABLE, nullptr, nullptr, &rows);
        return rows;
    }
    // The entries in use: scene id and the MACs still pending.
    static std::vector<std::pair<uint32_t, std::vector<std::string>>> pending()
    {
        std::vector<std::pair<uint32_t, std::vector<std::string>>> out;
        for (const scene_delete_list_t &e : fastcon_scene_delete_list_get()) {
            if (e.enable == 0)
                continue;
            std::vector<std::string> macs;
            for (const scene_delete_item_t &i : e.list)
                if (i.enable == 1)
                    macs.push_back(i.mac);
            EXPECT_EQ(e.num, macs.size());
            out.push_back({e.faSceneid, macs});
        }
        return out;
    }
};

// The scene-membership deletion of a scene for an address.
std::string removal(int scene, uint16_t addr)
{
    char b[64];
    snprintf(b, sizeof b, "AT+IHG 08 00 %02x %02x %02x %02x 00", (scene >> 8) & 0xFF, scene & 0xFF, addr & 0xFF,
             addr >> 8);
    return b;
}

typedef std::vector<std::pair<uint32_t, std::vector<std::string>>> Pending;

} // namespace

// ---- deletions held back for panels ----

TEST_F(MeshScene, ADeletionHoldsBackThePanelsUntilASetStrikesThem)
{
    dispatch("scene/set/x", deletion(12, {kLight, kPanel, "a4c1380a0b99"}));
    // The light's deletion goes at once, the panel's waits; an unknown device is only logged.
    EXPECT_EQ(payloads(FA_SCENE_QUEUE), (std::vector<std::string>{removal(12, 5)}));
    EXPECT_EQ(pending(), (Pending{{12, {kPanel}}}));

    // The set for the panel strikes it (the entry is freed) and programs its action for the scene.
    fastcon_rings_reset();
    dispatch("scene/set/x", set(12, kPanel, "req-12", "Sw1"));
    EXPECT_TRUE(pending().empty());
    std::vector<Queued> q = queued(FA_SCENE_QUEUE);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(hex(q[0].payload), "07 00 00 0c 0d 00 00 10 01"); // scene 12, address 13, key 1 on
    EXPECT_EQ(q[0].reqId, "req-12");

    // A set for a device that is not held back for that scene leaves the other entries alone.
    dispatch("scene/set/x", deletion(14, {kPanel, kPanel2}));
    dispatch("scene/set/x", set(12, kPanel2));
    dispatch("scene/set/x", set(14, kPanel2));
    EXPECT_EQ(pending(), (Pending{{14, {kPanel}}}));
}

TEST_F(MeshScene, TheClosingBigScenePackageSendsEveryHeldDeletion)
{
    struct {
        const char *what;
        std::string closing;
        bool flushes;
    } cases[] = {
        {"255 without a device", set(255, ""), true},
        {"250 without a device is ignored", set(250, ""), false},
        {"250 with a device that has no row", set(250, "a4c1380a0b99"), true},
        {"255 with a device that has no row", set(255, "a4c1380a0b99"), true},
        {"another scene with a device that has no row", set(30, "a4c1380a0b99"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fastcon_scene_reset();
        fastcon_rings_reset();
        dispatch("scene/set/x", deletion(12, {kPanel}));
        dispatch("scene/set/x", deletion(13, {kPanel2, kPanel}));
        ASSERT_EQ(pending(), (Pending{{12, {kPanel}}, {13, {kPanel2, kPanel}}}));
        ASSERT_TRUE(payloads(FA_SCENE_QUEUE).empty());
        dispatch("scene/set/x", c.closing);
        if (c.flushes) {
            EXPECT_EQ(payloads(FA_RETRY_QUEUE), (std::vector<std::string>{"AT+IHG ff"}));
            EXPECT_EQ(payloads(FA_SCENE_QUEUE),
                      (std::vector<std::string>{removal(12, 13), removal(13, 14), removal(13, 13)}));
            EXPECT_TRUE(pending().empty());
        } else {
            EXPECT_TRUE(payloads(FA_RETRY_QUEUE).empty());
            EXPECT_TRUE(payloads(FA_SCENE_QUEUE).empty());
            EXPECT_EQ(pending().size(), 2u);
        }
    }
}

TEST_F(MeshScene, ASecondDeletionOfTheSameSceneReplacesItsEntry)
{
    dispatch("scene/set/x", deletion(12, {kPanel, kPanel2}));
    dispatch("scene/set/x", deletion(12, {kPanel2}));
    EXPECT_EQ(pending(), (Pending{{12, {kPanel2}}}));
    // Fields missing or of another request type: nothing happens.
    dispatch("scene/set/x", R"({"subSceneID":13,"type":"remove","subMac":["a4c1380a0b0d"]})");
    dispatch("scene/set/x", R"({"type":"delete","subMac":["a4c1380a0b0d"]})");
    EXPECT_EQ(pending(), (Pending{{12, {kPanel2}}}));
    EXPECT_TRUE(payloads(FA_SCENE_QUEUE).empty());
}

TEST_F(MeshScene, WithEveryEntryInUseAPanelsDeletionGoesAtOnce)
{
    Pending full;
    for (int scene = 1; scene <= FASTCON_SCENE_DELETE_MAX; ++scene) {
        dispatch("scene/set/x", deletion(scene, {kPanel}));
        full.push_back({static_cast<uint32_t>(scene), {kPanel}});
    }
    ASSERT_EQ(pending(), full);
    ASSERT_TRUE(payloads(FA_SCENE_QUEUE).empty());
    zarn_test::LogCapture log;
    dispatch("scene/set/x", deletion(40, {kPanel2}));
    EXPECT_EQ(payloads(FA_SCENE_QUEUE), (std::vector<std::string>{removal(40, 14)}));
    EXPECT_EQ(pending(), full);
    EXPECT_TRUE(log.contains("no free entry for scene 40"));
    // A scene already held still takes its own entry again.
    dispatch("scene/set/x", deletion(7, {kPanel2}));
    full[6].second = {kPanel2};
    EXPECT_EQ(pending(), full);
    // A MAC longer than 14 characters is refused; the others of the request go on.
    fastcon_rings_reset();
    dispatch("scene/set/x", deletion(41, {"a4c1380a0b0500000", kLight}));
    EXPECT_EQ(payloads(FA_SCENE_QUEUE), (std::vector<std::string>{removal(41, 5)}));
}

// ---- programming a device ----

TEST_F(MeshScene, ASetProgramsTheDevicesActionWithTheRequestId)
{
    dispatch("scene/set/x", set(9, kLight, "req-9"));
    std::vector<Queued> q = queued(FA_SCENE_QUEUE);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(hex(q[0].payload), "07 00 00 09 05 00 00 01 01"); // scene 9, address 5, power on
    EXPECT_EQ(q[0].reqId, "req-9");

    zarn_test::LogCapture log;
    fastcon_rings_reset();
    dispatch("scene/set/x", R"({"subSceneID":9,"cmd":"{}"})"); // no reqId
    EXPECT_TRUE(log.contains("[fastcon_scene_set_handle]subSceneID or cmd error!"));
    dispatch("scene/set/x", R"({"subSceneID":9,"cmd":"not json","reqId":"x"})");
    dispatch("scene/set/x", set(9, "a4c1380a0b99"));
    EXPECT_TRUE(log.contains("[fastcon_scene_set_handle]sublist do not have this mac!"));
    EXPECT_TRUE(payloads(FA_SCENE_QUEUE).empty());
}

// ---- panel keys ----

TEST_F(MeshScene, AKeyBindingIsStoredWithItsKeyNumberAndRebindingUpdatesIt)
{
    // Key 2 of the panel at address 13 to scene 9: address × 10 + key number 1.
    dispatch("scene/bind/x", key_request(9, kPanel, 2, "bind", "bind-1"));
    std::vector<host_fastcon_scene_devcie_info_t> b = bindings();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].addrkeynum, 131);
    EXPECT_EQ(b[0].addr, 13);
    EXPECT_EQ(b[0].keynum, 1);
    EXPECT_EQ(b[0].sceneid, 9);
    EXPECT_STREQ(b[0].mid, "80401");
    std::vector<Queued> q = queued(FA_SCENE_BIND_QUEUE);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(hex(q[0].payload), "09 00 00 09 0d 00 01 00"); // bind: scene 9, address 13, key 1
    EXPECT_EQ(q[0].reqId, "bind-1");

    // Bound again to scene 11: the same row, its scene changed.
    dispatch("scene/bind/x", key_request(11, kPanel, 2, "bind"));
    b = bindings();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].addrkeynum, 131);
    EXPECT_EQ(b[0].sceneid, 11);
    // Another key of the same panel is a row of its own; scene ids are kept in 8 bits.
    dispatch("scene/bind/x", key_request(0x1234, kPanel, 1, "bind"));
    b = bindings();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].addrkeynum, 130);
    EXPECT_EQ(b[1].sceneid, 0x34);

    // Missing fields or an unknown panel: nothing stored, nothing sent.
    fastcon_rings_reset();
    zarn_test::LogCapture log;
    dispatch("scene/bind/x", R"({"subSceneID":9,"subMac":"a4c1380a0b0d","type":"bind","reqId":"x"})");
    EXPECT_TRUE(log.contains("[fastcon_scene_bind_handle]subSceneID or subMac or keyid error!"));
    dispatch("scene/bind/x", key_request(9, "a4c1380a0b99", 1, "bind"));
    EXPECT_TRUE(log.contains("[fastcon_scene_bind_handle]sublist do not have this mac!"));
    EXPECT_EQ(bindings().size(), 2u);
    EXPECT_TRUE(payloads(FA_SCENE_BIND_QUEUE).empty());
}

TEST_F(MeshScene, UnbindingAKeyUnbindsItOrBindsItBackToSceneFive)
{
    dispatch("scene/bind/x", key_request(9, kPanel, 1, "bind"));
    fastcon_rings_reset();
    dispatch("scene/unbind/x", key_request(9, kPanel, 1, "unbind", "u1"));
    dispatch("scene/unbind/x", key_request(9, kPanel5, 3, "unbind", "u2"));
    std::vector<Queued> q = queued(FA_SCENE_BIND_QUEUE);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(hex(q[0].payload), "0a 00 00 09 0d 00 00 00"); // unbind: scene 9, address 13, key 0
    EXPECT_EQ(q[0].reqId, "u1");
    EXPECT_EQ(hex(q[1].payload), "09 00 00 05 0f 00 02 00"); // bind to scene 5: address 15, key 2
    EXPECT_EQ(q[1].reqId, "u2");
    // The stored binding stays.
    ASSERT_EQ(bindings().size(), 1u);
    EXPECT_EQ(bindings()[0].sceneid, 9);
}

TEST_F(MeshScene, RemovingASceneFromPanelKeysAlsoDeletesItEverywhere)
{
    dispatch("scene/bind/x", key_request(9, kPanel, 2, "bind"));
    dispatch("scene/bind/x", key_request(9, kPanel5, 1, "bind"));
    dispatch("scene/bind/x", key_request(10, kPanel2, 1, "bind"));
    fastcon_rings_reset();
    const std::string deleteb = std::string(R"({"subSceneID":9,"mac":")") + kHost + R"(","type":"deleteb","reqId":"d1"})";
    dispatch("scene/deleteb/x", deleteb);
    std::vector<std::string> keys;
    for (const Queued &q : queued(FA_SCENE_BIND_QUEUE))
        keys.push_back(hex(q.payload) + " " + q.reqId);
    EXPECT_EQ(keys, (std::vector<std::string>{"0a 00 00 09 0d 00 01 00 d1", "09 00 00 05 0f 00 00 00 d1"}));
    EXPECT_EQ(payloads(FA_SCENE_QUEUE), (std::vector<std::string>(3, removal(9, 0))));
    EXPECT_EQ(bindings().size(), 3u);

    // A scene no key is bound to is still deleted with address 0, three times.
    fastcon_rings_reset();
    zarn_test::LogCapture log;
    dispatch("scene/deleteb/x", std::string(R"({"subSceneID":20,"mac":"x","type":"deleteb","reqId":"d2"})"));
    EXPECT_TRUE(log.contains("[fastcon_scene_deleteb_handle]sublist do not have this mac!"));
    EXPECT_TRUE(payloads(FA_SCENE_BIND_QUEUE).empty());
    EXPECT_EQ(payloads(FA_SCENE_QUEUE), (std::vector<std::string>(3, removal(20, 0))));
    // Without a request id nothing is done.
    fastcon_rings_reset();
    dispatch("scene/deleteb/x", std::string(R"({"subSceneID":20,"mac":"x","type":"deleteb"})"));
    EXPECT_TRUE(log.contains("[fastcon_scene_deleteb_handle]subSceneID or type or subMac error!"));
    EXPECT_TRUE(payloads(FA_SCENE_QUEUE).empty());
}

// ---- running a scene and the locks ----

TEST_F(MeshScene, RunningASceneActivatesItAndAnnouncesItsId)
{
    for (int bad : {0, 65536, -1}) {
        dispatch("scene/broadcast", R"({"subSceneID":)" + std::to_string(bad) + "}");
        EXPECT_TRUE(payloads(FA_QUEUE).empty()) << bad;
    }
    EXPECT_TRUE(sent_on("/vexa2/scenebroadcast").empty());
    dispatch("scene/broadcast", R"({"subSceneID":517})");
    EXPECT_EQ(payloads(FA_QUEUE), (std::vector<std::string>(3, "AT+IHG 0c 00 02 05")));
    EXPECT_EQ(scene_vexa2_status.load(), 517u);
    EXPECT_EQ(fastcon_tm_1s().Scene_Status_Flag_Time.load(), 0x4001);
    std::vector<Sent> s = sent_on("/vexa2/scenebroadcast");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_NE(s[0].inner().find(R"("plaintext":{"linksceneid":517})"), std::string::npos) << s[0].inner();
}

TEST_F(MeshScene, TheUnlockIsPublishedOnceBothLocksHaveDropped)
{
    auto lock1 = [](int v) {
        dispatch("/parameter", std::string(R"({"mac":")") + kHost +
                                   R"(","sub":"","mid":"","plaintext":{"cols":["scenelock"],"dat":[)" +
                                   std::to_string(v) + "]}}");
    };
    auto lock2 = [](int v) { dispatch("/scene/lock2", std::to_string(v)); };
    auto pump_emptied = [] { fastcon_scene_lock_send(0, fastcon_scene_lock_two_get()); };
    struct {
        const char *what;
        std::function<void()> step;
        size_t unlocks; // published so far
    } steps[] = {
        {"the scene service locks", [&] { lock1(1); }, 0},
        {"the second lock is set", [&] { lock2(1); }, 0},
        {"the ring empties while the second lock holds", pump_emptied, 0},
        {"the second lock drops while the first still holds", [&] { lock2(0); }, 0},
        {"the ring empties with both dropped", pump_emptied, 1},
        {"the unlock comes back on the component's own subscription", [&] { lock1(0); }, 1},
        {"the ring empties again", pump_emptied, 1},
    };
    zarn_test::LogCapture log;
    for (const auto &s : steps) {
        s.step();
        EXPECT_EQ(sent_on("/parameter").size(), s.unlocks) << s.what;
    }
    EXPECT_TRUE(log.contains("[FASTCON]SCENE_LOCK is lock!"));
    std::vector<Sent> u = sent_on("/parameter");
    ASSERT_EQ(u.size(), 1u);
    EXPECT_NE(u[0].inner().find(R"("plaintext":{"cols":["scenelock"],"dat":[0]})"), std::string::npos);
}
