// The Opple gateway's messages: the JSON message with its header and enciphered payload, its
// message id, the value objects of control attributes, the builders of every message the bridge
// sends, the TCP frame around a message and the reassembly of frames from the TCP byte stream.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

constexpr const char *OPPLE_PAYLOAD_VERSION = "3";
constexpr int OPPLE_CHANNEL_ALL = 65535;
// The stream buffer: 5119 bytes of frames and a terminator, as the reader keeps it.
constexpr size_t OPPLE_STREAM_CAP = 5120;
constexpr uint8_t OPPLE_FRAME_HEAD = 0xAA;

// Message id: "%08lx-%04lx-%04lx-%04lx-%08lx%04ld" (36 characters) from the C library's generator,
// reseeded with the current second, and the microseconds of the time. target must hold the 36
// characters and the NUL; 0, or -1 when it is missing or too small.
int zarn_msgId_create_opple(char *target, int size);

// The value object of a control attribute: when key and value_text are both JSON arrays of
// one size, {key[i]: value[i]} (numbers as integers, texts as texts); arrays of different sizes
// give null; otherwise {key: value_text}, or {key: value_number} without a text. The caller
// owns the result.
cJSON *op_message_ctrlValue_create(const char *key, const char *value_text, double value_number);

// {"Header": {"Namespace", "Name", "MessageId", "PayloadVersion"}, "Payload"}: the payload
// object holds, in this order and when given, "AccessToken", "ApplianceType" [type],
// "ApplianceId" (an array when the text is one), "ChannelId" (unless -1), "Attributes" (the
// parsed text), ctrl_attr: ctrl_value (a copy), "ContainsGroups" (the parsed text). With
// "PayloadVersion" "3" the payload travels enciphered as a text (left out when that fails).
// "" when one of the first four is missing (with a warning) or the message cannot be made.
std::string zarn_gateway_message_create_opple(const char *nameSpace, const char *name, const char *msgId,
                                              const char *plVer, const char *token, const char *applianceType,
                                              const char *applianceId, long long channelId, const char *attributes,
                                              const char *ctrl_attr, const cJSON *ctrl_value, const char *groups);

// ---- builders of the messages the bridge sends ("" when the message cannot be made) ----

// "UdpDiscoveryRequest" with an empty payload (bare JSON over UDP).
std::string zarn_opGateway_discoverMsg_make(void);
std::string zarn_opGateway_heartbeatMsg_make(const char *token);
// One device's attributes; attributes is the JSON array text of their names.
std::string zarn_opGateway_attributesMsg_make(const char *token, const char *type, const char *id,
                                              const char *attributes);
// Lights' state in one request; ids is the JSON array text of their appliance ids.
std::string zarn_opGateway_attributesMsg_batch_make(const char *token, const char *ids);
// A control message: name, appliance type (null for groups), id, channel, state: {"Value": v}.
std::string zarn_opGateway_controlMsg_make(const char *token, const char *name, const char *type, const char *id,
                                           long long channel, const char *state, double value);
// A scene call: state: {"ProjectCode", "SceneId"}; "" (with a warning) unless state, project
// code and scene id are all given.
std::string zarn_opGateway_sceneCtrlMsg_make(const char *token, const char *name, const char *state,
                                             const char *projectCode, const char *sceneId);
// A brightness or colour-temperature step for a group id, channel 65535.
std::string zarn_opGateway_Bright_CCT_UpDown_controlMsg_make(const char *token, const char *name, const char *groupId);

// The number a text begins with, read as atoi reads it (no number: 0) but never wrapped: one
// past long long stops at its end. The numbers the gateway sends as text (signal strength,
// client count, connectivity) and the host's room ids in commands are read with it.
long long opple_text_number(const char *text);
// The same as an int: a number past int gives its nearest end.
int opple_text_int(const char *text);

// ---- the TCP frame ----

// 0xAA, N (big-endian, 2 bytes), N bytes of JSON text, check byte; dlen = N + 4.
struct op_msg_t {
    int dlen = 0;
    std::string data;
};

// Frames len bytes of data; null when data is missing, len is 0 or above 65535.
std::unique_ptr<op_msg_t> zarn_gateway_message_pack_opple(const char *data, int len);
// XOR of the bytes; 0xFF for none.
uint8_t zarn_gateway_checkCommand_opple(const uint8_t *data, int len);

// The reassembly buffer of the TCP stream: what was received and not yet delivered.
struct opple_stream_t {
    uint8_t buf[OPPLE_STREAM_CAP + 1] = {};
    int len = 0;
};

// Appends n received bytes. Refused (false, the buffer and the bytes dropped) when the buffered
// count plus n would reach OPPLE_STREAM_CAP.
bool opple_stream_append(opple_stream_t *s, const uint8_t *data, size_t n);
void opple_stream_clear(opple_stream_t *s);

// Takes the first frame out of the stream: N (its JSON text copied into dst and terminated)
// once it is whole, 0 while more bytes are needed, -1 for an invalid buffer (no 0xAA first, a
// wrong check byte, a text that holds a NUL byte, dst too small), which is discarded whole, or
// for missing arguments. After a frame the buffer restarts at the next 0xAA behind it.
int opple_frame_data_extract(opple_stream_t *s, char *dst, int dst_size);
