// Requests on single mesh devices: control, removal, pairing start and stop, room changes,
// status checks and switch-to-device binding; the conversion of a converter plug-in's answer
// into radio commands that device and scene commands share; and the control-query pass that
// asks a controlled device for its state when it did not report by itself.
#pragma once

#include "mesh/fastcon_db.h"

// Topic handlers (rows 0, 1, 2, 3, 12 and 13 of the topic table).
int fastcon_ctrl_handle(const char *topic, const char *package);
int fastcon_device_delete_handle(const char *topic, const char *package);
int fastcon_key_handle(const char *topic, const char *package);
int fastcon_status_handle(const char *topic, const char *package);
int fastcon_query_device_handle(const char *topic, const char *package);
int fastcon_device_bind_handle(const char *topic, const char *package);

// Turns a converter output (a JSON text) into the radio command its members name, for the
// device of row: the first rule whose members are all present decides.
void fastcon_cmd_to_at(const char *output, const host_fastcon_devcie_info_t *row);
// The converter input converted with the plug-in of the model, the output handed to
// fastcon_cmd_to_at `times` times.
void fastcon_convert_to_at(const char *input, const host_fastcon_devcie_info_t *row, int times);

// One control-query pass (run every second once a control started it).
void timer_1s_handle(void);
