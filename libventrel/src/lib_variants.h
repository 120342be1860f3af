// What the scene library's build of the air scene utility layer does its own way: a logger that
// writes each line at once to standard output, the cipher's progress prints, a bus client under
// "ventora-scene-" + 4 random characters, and the library's own random texts and package step.
// All of it is set up when the library is loaded.
#pragma once

#include "mqtt_client.h"
#include "my_logger.h"

#include <string>

// The library's logger: level INFO (so DEBUG lines never print), "UNKNOWN" as the name of OFF,
// each line written whole and at once to standard output.
extern MyLogger myLogger;

// length characters of A-Z, a-z, 0-9 (in that order, 62), each drawn uniformly by a Mersenne
// Twister made for the call and seeded with the low 32 bits of the clock's nanoseconds since
// the epoch; "" for 0 or less. Two calls within one clock tick give the same text.
std::string generateRandomString(int length);

// Installs a pending update package (a few attempts 5 s apart; a package that cannot be
// installed stays for later). Loads no settings and connects nothing.
void InitVentora();

// The process's bus client, made under the library's client id and connected on first use.
mqttClient &libraryMqttClient();
