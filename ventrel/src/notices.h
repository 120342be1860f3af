// Change notices from the local bus topic "/notice": a room change (type 1) wakes the room worker,
// which rebuilds the room part of the database (also every 300 s without a notice); a device
// change (type 0) has the scene list uploaded once per burst, at most once every 5 s.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// The plain text of a bus message on the controller's topics: "Error topic: " when topic is not
// expected, then the envelope's "pack" opened with the host random key ("Unpack Notice payload
// error..." for a payload that is not JSON, "Unpack Notice package error..." without a "pack"
// text); nullopt after the ERROR line.
std::optional<std::string> openBusMessage(const std::string &topic, const char *expected, const std::string &payload);

// The "/notice" receive callback (bus receive worker).
void makeNoticeCache(const std::string &topic, const std::string &payload);
void processRoomNotice();
void processDeviceNotice();

// One rebuild of the room worker: fixed tables, room tables, environment rows, scene catalogue,
// removal of rooms that are gone.
void rebuildRooms(const std::string &mySqlitePth);
// One look of the device worker at the pending flag at the time ventrelNow() gives: the upload
// runs when a device change is pending and 5 s have passed since the previous run began. True
// when it ran.
bool deviceNoticeStep(const std::string &mySqlitePth, const std::string &hostMac);
// Forgets the intake's and the device worker's times and the pending flag (tests).
void resetNoticeState();
// Bounds the two workers for tests and fuzz targets (the controller sets none): each returns
// after `passes` passes (0, the start value: never), and the room worker waits at most roomWait
// (300 s at start) for a notice.
void boundNoticeWorkers(unsigned passes, std::chrono::milliseconds roomWait);
