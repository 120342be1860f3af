#include "cloud_testkit.h"

#include "cloud/zarn_dispatch_request.h"
#include "core/zarn_registry.h"
#include "core/zarn_request.h"
#include "corvel_testkit.h"
#include "zarn_json.h"
#include "zarn_local_mqtt.h"
#include "zarn_log.h"
#include "zarn_product.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace cloud_test {

zarn_test::DispatchOptions dispatch_options(int port, int broker_port, const std::string &mode)
{
    zarn_test::DispatchOptions o;
    o.program = ZARN_SIM_DISPATCH;
    o.port = port;
    o.broker_port = broker_port;
    o.user = kCloudUser;
    o.password = kCloudPsw;
    o.mode = mode;
    o.name = "dispatch-" + std::to_string(port);
    return o;
}

void test_begin(zarn_test::LogCapture &log)
{
    zarn_log_level_set(ZARN_LOG_INFO);
    set_LOGLEVEL(LOGLEVEL_MQTT);
    log.clear();
}

void test_end(const zarn_test::LogCapture &log, bool failed)
{
    const std::string text = log.text();
    const std::string default_key = product_get_copy(product_get_default_key);
    for (const std::string &secret : {std::string(kRandomKey), std::string(kDevKey), std::string(kLocalPsw),
                                      std::string(kCloudPsw), default_key})
        EXPECT_EQ(text.find(secret), std::string::npos) << "the log shows " << secret;
    if (failed && getenv("CLOUD_TEST_LOG") != nullptr)
        fprintf(stderr, "---- log ----\n%s\n---- end ----\n", text.c_str());
}

std::string member_text(const std::string &json, const char *name)
{
    zarn_json_ptr j(cJSON_Parse(json.c_str()));
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(j.get(), name);
    if (cJSON_IsString(m))
        return m->valuestring;
    if (cJSON_IsNumber(m))
        return std::to_string(m->valueint);
    return "<absent>";
}

namespace {

void open_into(CloudBox &b, const CloudBoxOptions &opt)
{
    b.product.root.write("/data/taldero/data/zarn_params.json",
                         std::string("{\"randomkey\": \"") + kRandomKey + "\", \"mqttUser\": \"" + kLocalUser +
                             "\", \"mqttPsw\": \"" + kLocalPsw + "\", \"redisPsw\": \"" + kLocalPsw +
                             "\", \"dishost\": \"127.0.0.1\", \"disport\": " + std::to_string(kDisPort) +
                             ", \"ts\": 1}");
    ASSERT_EQ(b.product.start(), 0);
    ASSERT_STREQ(product_get_mac_str(), kHostId);
    ASSERT_EQ(product_get_dis_port(), kDisPort);
    product_subdev_info_list_init();
    product_registry_reset_for_test();
    ASSERT_NE(zarn_request_queue_create(), -1);

    if (opt.local)
        b.local.reset(corvel_test::start_broker(b.product.root, kLocalUser, kLocalPsw));
    zarn_test::MosquittoOptions co = zarn_test::cloud_broker_options(kCloudPort);
    co.password = kCloudPsw;
    b.cloud = std::make_unique<zarn_test::Mosquitto>(b.product.root, co);
    b.cloud->start();
    b.dispatch = std::make_unique<zarn_test::DispatchServer>(b.product.root, dispatch_options(kDisPort, opt.broker_port));
    if (opt.start_dispatch)
        b.dispatch->start();

    zarn_cloud_second_ms_set(200);
    if (opt.local) {
        local_mqtt_key_poll_ms_set(10);
        local_mqtt_service();
    }
    b.log = std::make_unique<zarn_test::LogCapture>();
}

} // namespace

CloudBox *cloud_box_open(const CloudBoxOptions &opt)
{
    auto *b = new CloudBox();
    open_into(*b, opt);
    return b;
}

} // namespace cloud_test
