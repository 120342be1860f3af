// Shared by the cloud link's tests: the simulated cloud around a product box in a test
// namespace. The box's broker on 1883 (when asked), a second mosquitto as the cloud broker on
// 1884 and the dispatch server on 1885 naming the broker to use; the link's "seconds" last
// 200 ms. Every secret here contains a character that Base64 never produces, so a check that
// a captured log never shows one cannot be fooled by cipher text.
#pragma once

#include "zarn_testbox.h"
#include "zarn_testkit.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>

namespace cloud_test {

constexpr char kHostId[] = "02005e1020301234";
constexpr char kClientId[] = "02005e1020301234-102030"; // the namespace's eth0 is 02:00:5e:10:20:30
constexpr char kRandomKey[] = "Rk_Test_Key_0001";
constexpr char kDevKey[] = "Dk_Test_Key_0002";
constexpr char kLocalUser[] = "boxUser";
constexpr char kLocalPsw[] = "Lp_Test_Psw_0003";
constexpr char kCloudUser[] = "cloudU";
constexpr char kCloudPsw[] = "cloud_Secret!";
constexpr int kCloudPort = 1884;
constexpr int kDisPort = 1885;

struct CloudBox {
    zarn_test::ProductBox product{kHostId};
    std::unique_ptr<zarn_test::Mosquitto> local;
    std::unique_ptr<zarn_test::Mosquitto> cloud;
    std::unique_ptr<zarn_test::DispatchServer> dispatch;
    std::unique_ptr<zarn_test::LogCapture> log;
};

struct CloudBoxOptions {
    int broker_port = kCloudPort; // the broker the dispatch answer names
    bool local = true;            // the box's broker and the local bus client
    bool local_up = true;         // the box's broker runs from the start (else the test starts it)
    bool start_dispatch = true;
};

// Writes the parameter file (host random key, local login, dispatch address), starts the
// product record, the registry and the request queue, the brokers and the dispatch server,
// shortens the link's pauses and starts capturing the log. Test failures are reported through
// gtest (check HasFatalFailure afterwards). The caller owns the box.
CloudBox *cloud_box_open(const CloudBoxOptions &opt = {});

// The start of each test: info level with the link's log category, the log emptied.
void test_begin(zarn_test::LogCapture &log);
// The end of each test: no key or password ever reached a log line; with CLOUD_TEST_LOG set in
// the environment, a failed test prints the log.
void test_end(const zarn_test::LogCapture &log, bool failed);
// A member of a JSON object as text (a number printed), or "<absent>".
std::string member_text(const std::string &json, const char *name);

// The dispatch server's options for the box: port, the login the answer hands out, the
// broker port it names and its answer mode.
zarn_test::DispatchOptions dispatch_options(int port, int broker_port = kCloudPort, const std::string &mode = "answer");

// ---- the host link: the host's and the devices' status on their way to the cloud ----

// The devices of the registry the host link starts from whose status the link uploads, each
// once: two CAN units and a LAN device online with a status (beside them one CAN unit offline
// and the mini program).
std::map<std::string, int> host_link_uploads(void);

// A suite around the host link's box, one per process (the link starts once per process): the
// cloud box as opt says, that registry, and the request engine and the event loop with its real
// dispatcher as the box runs them (the device monitor's and the periodic host push's pauses
// shortened). Each test begins and ends as test_begin and test_end say.
class HostLinkSuite : public ::testing::Test {
protected:
    // Call from SetUpTestSuite; failures are reported through gtest.
    static void open(const CloudBoxOptions &opt = {});
    static CloudBox &box() { return *box_; }
    void SetUp() override;
    void TearDown() override;

private:
    static CloudBox *box_;
};
// A client of the cloud broker that watches every status ("jsonStatus/#").
std::unique_ptr<zarn_test::TestMqtt> status_watcher(const CloudBox &box, const std::string &id);
// The device statuses that reach the cloud within the window, counted by device id; the host's
// own statuses in that window are counted in *host when asked for.
std::map<std::string, int> device_statuses(zarn_test::TestMqtt &cloud, std::chrono::milliseconds window,
                                           int *host = nullptr);

} // namespace cloud_test
