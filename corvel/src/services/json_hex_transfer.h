// Calls into the converter plug-ins lib<mid>.so: opened for one call, then closed.
#pragma once

int hex_to_json(const char *mid, const char *input, char *output);
int json_to_hex(const char *mid, const char *input, char *output);
