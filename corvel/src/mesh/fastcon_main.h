// BLE-mesh lighting component: its start, and the operations the host core and the bus layer
// call directly (device removal, room change, new devices, the binding window, room-wide
// control and the default-scene broadcast).
#pragma once

#include <atomic>
#include <cstdint>

// The last panel scene id; written with a default-scene id by the host's scene broadcast
// before it calls the two operations below, and forgotten 1 s after the flag timer starts.
extern std::atomic<unsigned int> scene_vexa2_status;

// The radio's serial port (a box path) and its settings: 38400 baud, 8N1.
#define FASTCON_UART_PORT "/dev/ttyS5"
#define FASTCON_UART_SPEED 38400

// Starts the component: its request list, the worker thread (stores, radio port and, when the
// port opened, the timer and the radio-side threads) and the subscription of "fastcon_123",
// which it waits for. 1 when the worker started, 0 after "[%s]fastcon_main create failed".
int fastcon_thread_main_init(void);
// Stops every thread of the component and its timer and closes the port (tests; the host
// never stops it). The bus subscription stays with the local MQTT client.
void fastcon_component_stop(void);

// The bus callback: queues a copy of the message for the worker.
void fastcon_env_receiver(char *topic, char *payload);

// Asks for a rebuild of the mesh device table from the registry 2 s later.
void fastcon_all_refresh_list(void);
// Removes a mesh device (its registry id; the first 12 characters are used) and resets it.
void fastcon_device_applet_delete_handle(const char *mac);
// Sets a mesh device's room over the mesh.
void fastcon_room_set_handle(const char *mac, const char *mid, int room_id);
// Opens the 62 s window in which a re-paired deleted device is not reset.
void sapp_new_device_list(void);
// Records a device just added to the registry and sets its room.
void new_online_device_list(const char *mac);
// The radio's own MAC (12 lower-case hex digits, "" until the radio sent it); the text stays
// valid until the calling thread calls again.
const char *fastcon_get_fastcon_mac(void);
// Queues the scene activation three times and remembers the id as the host's own.
void at_scene_ctrl_msg_add_queue(unsigned int scene_id);
// Starts the 1 s timer after which the panel scene id is forgotten.
void vexa2_send_flag_list(void);
// Publishes {"linksceneid": id} on "/vexa2/scenebroadcast" and the status the scene gives.
int fastcon_vexa2_sceneid_send(uint32_t scene_id);
// Room-wide control of lights (type 8) or curtains (type 7) with its synthesised status.
void fastcon_device_all_ctrl(uint8_t room, uint8_t oper, uint8_t cls, uint8_t bright, uint16_t temp, uint8_t curtain);
