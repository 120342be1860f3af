#!/bin/bash
# Writes the seeds of fuzz_opple_messages: real messages of the Opple gateway and of the host,
# the gateway's payload cipher, its TCP frame and the bus's pack envelope applied by independent
# means (xxd, bash and the OpenSSL command line), never by the bridge's own code. Run it again
# after changing a message here; the build does not run it.
#
#   pontel/fuzz/make_opple_seeds.sh [output folder]
#
# Records of a seed are split by "\n@@\n" and start with their kind (see the target): u a
# datagram, t TCP bytes, b a bus message "topic\n" + envelope, g and e the same two unsealed,
# c the link up, s one second of the server task.
set -euo pipefail

out=${1:-$(dirname "$0")/seeds/fuzz_opple_messages}
HOST=a1b2c3d4e5f61234
RANDOM_KEY=FuzzRandomKey.07 # the target's host random key
PAYLOAD_KEY=plokmijnuhbygv7tfcrd
GW_MAC=5c0272a0b0c1
PROJECT=88001
TOKEN=OppleTok-7f3a91
LIGHT_MID=70330
L1=5c0272fffe0a0101
L2=5c0272fffe0a0102

hex() { xxd -p | tr -d '\n'; }

# The payload cipher: byte i XORed with key byte i mod 20, then standard Base64.
encipher() {
    local h k x="" i
    h=$(printf '%s' "$1" | hex)
    k=$(printf '%s' "$PAYLOAD_KEY" | hex)
    for ((i = 0; i < ${#h} / 2; i++)); do
        x+=$(printf '%02x' $((0x${h:i*2:2} ^ 0x${k:(i%20)*2:2})))
    done
    printf '%s' "$x" | xxd -r -p | openssl base64 -A
}

# A gateway message: namespace, name, payload object.
message() {
    printf '{"Header":{"Namespace":"OppleScreen.SmartHome.%s","Name":"%s","MessageId":"%s","PayloadVersion":"3"},"Payload":"%s"}' \
        "$1" "$2" "4e2a91c0-7b1d-2f3e-8c4a-00005d3e9f1a0417" "$(encipher "$3")"
}

# The TCP frame of a text, and the line end that follows it: 0xAA, length (big-endian), text,
# XOR of the length and text bytes.
frame() {
    local h n c i
    h=$(printf '%s' "$1" | hex)
    n=$((${#h} / 2))
    c=$(((n >> 8) ^ (n & 255)))
    for ((i = 0; i < n; i++)); do
        c=$((c ^ 0x${h:i*2:2}))
    done
    printf 'aa%04x%s%02x0a' "$n" "$h" "$c" | xxd -r -p
}

# A pack envelope of the host: the inner JSON and "\n", AES-128-ECB with PKCS#7 under the host
# random key, Base64.
envelope() {
    local pack
    pack=$(printf '%s\n' "$1" | openssl enc -aes-128-ecb -K "$(printf '%s' "$RANDOM_KEY" | hex)" | openssl base64 -A)
    printf '{"cid":"%s","tcid":"","uid":0,"t":"pack","i":0,"pack":"%s"}' "$HOST" "$pack"
}

# The event payload of the host's lighting topics: mac (this host), sub, mid, plaintext.
event() { printf '{"mac":"%s","sub":"%s","mid":"%s","plaintext":%s}' "$HOST" "$1" "$2" "$3"; }

answer() { # MAC RSSI project token
    printf '{"Ip":"192.0.2.30","Port":"26667","Client":"1","RSSI":"%s","Status":"1","SN":"OPGW00000001","MAC":"%s","Model":"OP-GW10","SoftVer":"2.1.7","ProjectCode":"%s","AccessToken":"%s"}' \
        "$2" "$1" "$3" "$4"
}

light_info() {
    printf '{"applianceId":"%s","applianceType":["Light"],"channelIds":[65535],"attributes":[{"Name":"TurnOnState"},{"Name":"Brightness"},{"Name":"CCT"},{"Name":"Connectivity"}]}' "$1"
}

# A status item: appliance id key and id, on, brightness, colour temperature, connectivity.
item() {
    printf '{"%s":"%s","Values":[{"Attributes":[{"Name":"TurnOnState","Value":%s},{"Name":"Brightness","Value":%s},{"Name":"CCT","Value":%s},{"Name":"Connectivity","Value":%s}]}]}' \
        "$1" "$2" "$3" "$4" "$5" "$6"
}

file=""
seed() {
    file="$out/$1"
    : >"$file"
}
# One record of the current seed: its kind, then its content from standard input (it runs at the
# end of a pipe, so the file itself tells whether a record came before).
rec() {
    [ ! -s "$file" ] || printf '\n@@\n' >>"$file"
    printf '%s' "$1" >>"$file"
    cat >>"$file"
}
bus() { printf '%s\n%s' "$1" "$(envelope "$2")" | rec b; }
udp() { message UdpDiscovery UdpDiscoveryResponse "$1" | rec u; }
tcp() { frame "$(message "$1" "$2" "$3")" | rec t; }

mkdir -p "$out"

seed discovery_answer
udp "$(answer $GW_MAC -45 $PROJECT $TOKEN)"

seed assigned_gateway_and_answers
gw_record='{"t":"devinfo","infolist":["'$GW_MAC'","70319",0,12,0,"","V3.2.MF","","","欧普网关",'$(answer $GW_MAC -45 $PROJECT $TOKEN)']}'
bus opGateway/subInfo "$(event $GW_MAC 70319 "$gw_record")"
udp "$(answer 5c0272a0b0c9 -30 99001 OppleTok-other)"
udp "$(answer $GW_MAC -45 $PROJECT $TOKEN)"
echo -n | rec c
udp "$(answer 5c0272a0b0c2 -20 $PROJECT OppleTok-2nd)"
for _ in 1 2 3 4 5 6 7 8 9 10 11; do echo -n | rec s; done

# A stronger gateway's signal past int while linked (its strength was once compared by an int
# subtraction that overflowed).
seed signal_past_int_while_linked
udp "$(answer $GW_MAC -45 $PROJECT $TOKEN)"
echo -n | rec c
udp "$(answer 5c0272a0b0c2 2147483647 $PROJECT OppleTok-2nd)"

seed heartbeat_answer
tcp Heartbeat HeartbeatResponse '{}'

seed attributes_answer
tcp Discovery GetApplianceAttributesResponse "$(item ApplianceId L0101 1 80 4000 1)"

seed batch_answer
tcp Discovery GetDevicesApplianceAttributesResponse "[$(item ApplianceId L0101 1 80 4000 1),$(item ApplianceId L0102 0 20 3000 0)]"

seed status_report
tcp Control DeviceStatusReport "{\"DeviceStatus\":[$(item ApplianceId L0101 0 80 4000 1),$(item applianceId L0102 1 35 2700 1)]}"

seed status_list
frame "[$(item ApplianceId L0101 1 10 5000 1),$(item applianceId L0102 1 90 6500 0)]" | rec t

seed status_past_int
tcp Discovery GetApplianceAttributesResponse "$(item ApplianceId L0101 1 3000000000 4000 1)"
tcp Discovery GetApplianceAttributesResponse "$(item ApplianceId L0101 1 -1e19 4000.5 1)"

seed two_frames_one_read
{
    frame "$(message Heartbeat HeartbeatResponse '{}')"
    frame "$(message Discovery GetApplianceAttributesResponse "$(item ApplianceId L0102 1 60 4500 1)")"
} | rec t

seed host_checks
bus opGateway/check "$(event 0 70319 '{"cols":["status"],"dat":[1]}')"
bus opGateway/check "$(event 0 70319 '{"cols":["status"],"dat":[1]}')"
bus opDevices/check "$(event $L1 $LIGHT_MID '{"cols":["status"],"dat":[1]}')"
bus opDevices/check "$(event $L2 $LIGHT_MID '{"cols":["online"],"dat":[1]}')"
bus opDevices/check "$(event 0 $LIGHT_MID '{"cols":["status"],"dat":[1]}')"
echo -n | rec c
for _ in 1 2 3 4; do echo -n | rec s; done

seed device_announced_then_answers
info=$(light_info L0103)
bus opDevices/subInfo/5c0272fffe0a0103 "$(event 5c0272fffe0a0103 $LIGHT_MID '{"t":"devinfo","infolist":["5c0272fffe0a0103","'$LIGHT_MID'",0,13,0,"","","","","",'"$info"']}')"
bus opDevices/subInfo/$L1 "$(event $L1 $LIGHT_MID '{"t":"devinfo","infolist":["'$L1'","'$LIGHT_MID'",0,13,0,"","","","","","'"${info//\"/\\\"}"'"]}')"
tcp Discovery GetApplianceAttributesResponse "$(item ApplianceId L0103 1 55 4100 1)"

seed room_map_and_group_commands
bus roomMap/opple "$(event "" 70501 '{"mac":"'$HOST'","homeId":4711,"rooms":[{"roomName":"Kitchen","zarnRoomId":5,"oppleRoomId":"1005"},{"roomName":"Hall","zarnRoomId":6,"oppleRoomId":"1006"}]}')"
udp "$(answer $GW_MAC -45 $PROJECT $TOKEN)"
bus opGateway/ctrl "$(event $GW_MAC $LIGHT_MID '{"opt":["RoomID","GroupBright"],"p":["5",80]}')"
bus opGateway/ctrl "$(event $GW_MAC $LIGHT_MID '{"opt":["RoomID","GroupPow"],"p":["0",0]}')"
bus opGateway/ctrl "$(event $GW_MAC $LIGHT_MID '{"opt":["RoomID","GroupBrightUp"],"p":["6",1]}')"
bus opGateway/ctrl "$(event $GW_MAC $LIGHT_MID '{"opt":["Scene"],"p":["12"]}')"

seed room_map_past_int
bus roomMap/opple "$(event "" 70501 '{"mac":"'$HOST'","homeId":3000000000,"rooms":[]}')"
bus roomMap/opple "$(event "" 70501 '{"mac":"'$HOST'","homeId":1,"rooms":[{"roomName":"A","zarnRoomId":4294967301,"oppleRoomId":"1"},{"roomName":"B","zarnRoomId":5,"oppleRoomId":"1005"}]}')"
bus opGateway/ctrl "$(event $GW_MAC $LIGHT_MID '{"opt":["RoomID","GroupPow"],"p":["4294967301",1]}')"

seed device_commands
udp "$(answer $GW_MAC -45 $PROJECT $TOKEN)"
printf '%s\n%s' "/jsonRequest/$HOST/$L1" "$(envelope '{"t":"cmd","sub":"'$L1'","opt":["Pow","Bright"],"p":[1,80]}')" | rec b
printf '%s\n%s' "/jsonRequest/$HOST/$L2" "$(envelope '{"t":"cmd","mac":"'$HOST'","sub":"'$L2'","mid":"'$LIGHT_MID'","opt":["CCT"],"p":[3500]}')" | rec b
printf '%s\n%s' "/jsonRequest/ffffffffffff0000/$L1" "$(envelope '{"t":"cmd","sub":"'$L1'","opt":["Pow"],"p":[0]}')" | rec b
printf '%s\n%s' "/vexa2/scenebroadcast" "$(envelope "$(event "" "" '{"linksceneid":1}')")" | rec b
printf '%s\n%s' "/vexa2/scenebroadcast" "$(envelope "$(event "" "" '{"linksceneid":2}')")" | rec b

# The unsealed forms, for mutations past the cipher and the envelope.
seed plain_gateway_messages
printf 'UdpDiscoveryResponse\n%s' "$(answer $GW_MAC -45 $PROJECT $TOKEN)" | rec g
printf 'GetApplianceAttributesResponse\n%s' "$(item ApplianceId L0101 1 80 4000 1)" | rec g
printf 'GetDevicesApplianceAttributesResponse\n[%s]' "$(item ApplianceId L0102 1 20 3000 1)" | rec g
printf 'DeviceStatusReport\n{"DeviceStatus":[%s]}' "$(item applianceId L0101 0 80 4000 0)" | rec g
printf 'HeartbeatResponse\n{}' | rec g

seed plain_host_events
printf 'opGateway/subInfo\n%s' "$(event $GW_MAC 70319 "$gw_record")" | rec e
printf 'opGateway/check\n%s' "$(event 0 70319 '{"cols":["status"],"dat":[1]}')" | rec e
printf 'opDevices/check\n%s' "$(event $L1 $LIGHT_MID '{"cols":["online"],"dat":[1]}')" | rec e
printf 'roomMap/opple\n%s' "$(event "" 70501 '{"mac":"'$HOST'","homeId":7,"rooms":[{"roomName":"Kitchen","zarnRoomId":5,"oppleRoomId":"1005"}]}')" | rec e
printf 'opGateway/ctrl\n%s' "$(event $GW_MAC $LIGHT_MID '{"opt":["RoomID","GroupCCT"],"p":["5",4000]}')" | rec e
printf '/jsonRequest/%s/%s\n%s' $HOST $L1 '{"t":"cmd","sub":"'$L1'","opt":["Pow"],"p":[1]}' | rec e
printf '/vexa2/scenebroadcast\n%s' "$(event "" "" '{"linksceneid":1}')" | rec e

echo "seeds written to $out"
