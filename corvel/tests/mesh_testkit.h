// Helpers shared by the mesh component's tests: a box with the product record, a recorder of
// what the component publishes, the radio port as one end of a packet socket pair (each frame
// the pump writes is one packet), device rows, and stepping of the component's tick.
#pragma once

#include "corvel_testkit.h"

#include "mesh/fastcon_db.h"

#include "zarn_testkit.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace mesh_test {

constexpr const char kHost[] = "a1b2c3d4e5f60001";
constexpr const char kRandomKey[] = "MeshRandomKey.01";
constexpr const char kGnetKey[] = "0a1B2c3D";

// A message the component published.
struct Sent {
    std::string topic;
    std::string envelope;
    // The envelope's "cid" and its pack opened with the host random key.
    std::string cid() const;
    std::string inner() const;
};

std::vector<Sent> sent();
std::vector<Sent> sent_on(const std::string &topic);
void clear_sent();

// "41 54 2b ..." of bytes, and bytes of text.
std::string hex(const std::vector<uint8_t> &bytes);
std::vector<uint8_t> bytes_of(const std::string &text);

// A device row with status "0".
host_fastcon_devcie_info_t row(uint16_t addr, const char *mac, const char *mid, uint8_t online = 1, uint8_t gid = 0);

// A request package as the bus carries it: inner sealed with key (the host random key), "i" as given.
std::string package(const std::string &inner, int i = 0, const char *key = kRandomKey);
// A mesh sub-device of the registry with its mesh address and room.
zarn_subdev_ref mesh_subdev(const char *mac, const char *mid, uint16_t macId, unsigned room, uint8_t online = 1);
// "<atcmd> <payload hex>" of each record one ring holds, head first.
std::vector<std::string> payloads(int ring);

class MeshTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Inserts device rows into fa_table.
    void add_rows(const std::vector<host_fastcon_devcie_info_t> &rows);
    // Every frame written to the radio port since the last call.
    std::vector<std::vector<uint8_t>> frames();
    // n ticks of the component's timer, each followed by one timeout check.
    void tick(int n = 1);
    // n passes of the send pump.
    void pump(int n = 1);
    // The plug-in of the simulated light installed as lib<mid>.so.
    void install_light_plugin(const std::string &mid = "70314");
    // The simulated key panel's plug-in (switch and scene panels) and the curtain's.
    void install_panel_plugin(const std::string &mid = "80401");
    void install_curtain_plugin(const std::string &mid = "80501");

    zarn_test::ProductBox box_{kHost};
    zarn_test::LevelGuard level_{ZARN_LOG_INFO};
    int port_[2] = {-1, -1}; // [0] the component's port, [1] the radio's side
};

// The records one ring holds, head first.
struct Queued {
    std::string atcmd;
    uint16_t addr;
    std::vector<uint8_t> payload;
    uint8_t repeat;
    std::string reqId;
    uint8_t scene_bind;
};
std::vector<Queued> queued(int ring);

} // namespace mesh_test
