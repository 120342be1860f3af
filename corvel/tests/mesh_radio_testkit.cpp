/*
 * Fixture for mesh-radio tests that starts one product box, broker and software timer per suite in
 * static members, and resets the mesh component's state and a simulated radio for each test.
 * start_box writes the box's parameters and starts the broker with the same login. It then starts
 * the local MQTT service and the timer, makes device directories and installs plug-ins; stop_box
 * stops the timer and deletes the broker. A test starts the radio on the box's serial path,
 * connects an MQTT peer, starts the component and exchanges sealed envelopes through the broker.
 * The radio's log lines are kept and printed only when the test fails.
 */
#include "mesh_radio_testkit.h"

#include "mesh/fastcon_main.h"
#include "mesh/fastcon_publish.h"
#include "mesh/fastcon_queue.h"
#include "mesh/fastcon_recv.h"
#include "mesh/fastcon_scene.h"
#include "mesh/fastcon_status.h"

#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_product.h"
#include "zarn_timer.h"

#include <filesystem>
#include <iostream>

namespace mesh_test {

// Shared by every test of the fixture; created in start_box and kept for the suite.
zarn_test::ProductBox *MeshRadioFixture::box_ = nullptr;
zarn_test::Mosquitto *MeshRadioFixture::broker_ = nullptr;
MeshRadioBoxOptions MeshRadioFixture::opt_;

void MeshRadioFixture::start_box(const MeshRadioBoxOptions &opt)
{
    // Outside the test namespace nothing is started, and stop_box and TearDown skip their work in
    // the same way.
    if (!zarn_test::in_test_namespace())
        return;
    opt_ = opt;
    box_ = new zarn_test::ProductBox(opt.host);
    corvel_test::write_box_params(box_->root, opt.random_key, opt.mqtt_user, opt.mqtt_psw);
    ASSERT_EQ(box_->start(), 0);
    product_subdev_info_list_init();
    // The broker uses the same login as the parameter file, so the component and the peers can
    // connect with it.
    broker_ = corvel_test::start_broker(box_->root, opt.mqtt_user, opt.mqtt_psw);
    local_mqtt_service();
    // The timer is reset before init so state left by an earlier suite in the process does not
    // carry over.
    zarn_timer_reset_for_test();
    ASSERT_EQ(zarn_timer_init(false), 0);
    std::filesystem::create_directories(box_->root.at("/dev"));
    std::filesystem::create_directories(box_->root.at("/home/root/moduletest"));
    for (const auto &[path, mid] : opt.plugins)
        corvel_test::install_plugin(box_->root.at("/data/taldero/data/lib"), path.c_str(), mid);
}

void MeshRadioFixture::stop_box()
{
    if (!zarn_test::in_test_namespace())
        return;
    // Stops the timer, then deletes the broker.
    zarn_timer_deinit();
    delete broker_;
    broker_ = nullptr;
}

void MeshRadioFixture::reset_component_state()
{
    zarn_log_level_set(ZARN_LOG_INFO);
    product_registry_reset_for_test();
    fastcon_rings_reset();
    fastcon_status_reset();
    fastcon_publish_reset();
    fastcon_scene_reset();
    fastcon_recv_reset();
    // The radio calls this from its own thread, so lines are appended under lines_lock_; TearDown
    // prints them only when the test failed.
    radio_.set_log([this](const std::string &line) {
        std::lock_guard<std::mutex> lk(lines_lock_);
        lines_.push_back(line);
    });
}

void MeshRadioFixture::TearDown()
{
    if (!zarn_test::in_test_namespace())
        return;
    // The component stops before the simulated radio.
    fastcon_component_stop();
    radio_.stop();
    if (HasFailure()) {
        std::lock_guard<std::mutex> lk(lines_lock_);
        for (const std::string &l : lines_)
            std::cerr << "radio: " << l << "\n";
    }
}

void MeshRadioFixture::start_radio(const std::string &mac12)
{
    ASSERT_TRUE(radio_.start(box_->root.at("/dev/ttyS5"), mac12));
}

void MeshRadioFixture::connect_peer(const std::string &id, const std::vector<std::string> &topics)
{
    peer_ = corvel_test::mqtt_peer(*broker_, id, opt_.mqtt_user, opt_.mqtt_psw, topics);
}

void MeshRadioFixture::start_component()
{
    // fastcon_thread_main_init returns 1 on success; the test then waits up to 12 s for the
    // component's first "/online" message.
    ASSERT_EQ(fastcon_thread_main_init(), 1);
    ASSERT_TRUE(wait_message("/online", std::chrono::seconds(12))) << "no online list after the table rebuild";
}

std::optional<BusMessage> MeshRadioFixture::wait_message(const std::string &topic, std::chrono::milliseconds limit)
{
    // peer_ must already be connected; nothing is returned when no message on the topic arrives in
    // time.
    std::optional<zarn_test::MqttMessage> m = peer_->wait_topic(topic, limit);
    if (!m)
        return std::nullopt;
    zarn_json_ptr env(cJSON_Parse(m->payload.c_str()));
    const cJSON *cid = cJSON_GetObjectItem(env.get(), "cid");
    // The pack is opened with the random key and its trailing newlines are stripped; cid is empty
    // when it is absent or not a string.
    std::string inner = zarn_test::open_pack(m->payload, opt_.random_key);
    while (!inner.empty() && inner.back() == '\n')
        inner.pop_back();
    return BusMessage{m->topic, cJSON_IsString(cid) ? cid->valuestring : "", inner};
}

std::string MeshRadioFixture::wait_inner(const std::string &topic, std::chrono::milliseconds limit)
{
    std::optional<BusMessage> m = wait_message(topic, limit);
    return m ? m->inner : "";
}

bool MeshRadioFixture::publish_request(const std::string &topic, const std::string &inner)
{
    // The inner text is sealed with the random key and wrapped in an envelope whose cid is the
    // host id, with an empty tcid and i 0.
    return peer_->publish(topic,
                          corvel_test::envelope(opt_.host, "", 0, corvel_test::seal(opt_.random_key, inner)));
}

std::vector<zarn_sim::MeshFrame> MeshRadioFixture::ihg_with_tag(uint8_t tag)
{
    std::vector<zarn_sim::MeshFrame> out;
    for (const zarn_sim::MeshFrame &f : radio_.received("AT+IHG"))
        if (f.bytes.size() > 7 && f.bytes[7] == tag)
            out.push_back(f);
    return out;
}

std::vector<host_fastcon_devcie_info_t> MeshRadioFixture::devices()
{
    std::vector<host_fastcon_devcie_info_t> rows;
    // No filter is given, so every row of the info table is returned.
    fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows);
    return rows;
}

zarn_sim::MeshDevice MeshRadioFixture::device(uint16_t addr, const char *mid, const char *mac)
{
    zarn_sim::MeshDevice d;
    d.addr = addr;
    d.mid = mid;
    d.mac = mac;
    return d;
}

void MeshRadioFixture::mesh_subdev(const char *mac, const char *mid, uint16_t macId, unsigned room)
{
    // The device is added as online and registered; a failed add stops the test before macId and
    // room are set under the registry's access.
    zarn_subdev_ref dev = corvel_test::add_subdev(mac, mid, DEV_TYPE_FASTCON, 1, SERVER_REGISTERED);
    ASSERT_TRUE(dev);
    product_subdev_with(dev, [macId, room](zarn_subdev_list_t &d) {
        d.macId = macId;
        d.roomId = room;
    });
}

} // namespace mesh_test
