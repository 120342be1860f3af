// Dispatch request: asks the dispatch server named by the product record ("dishost"/"disport")
// which cloud broker to use and with which login, over one plain TCP exchange, and keeps the
// answer in MQTT_Info for the cloud MQTT client. Repeated until it succeeds.
#pragma once

#include <cstddef>

// The cloud broker record, rewritten as a whole by every successful dispatch. The widths bound
// what the dispatch server may hand out: a value that does not fit fails that dispatch run.
typedef struct {
    char host[30];     // "tcp://<IPv4>:<port>", at most 29 characters
    char port[6];      // the port as decimal text, at most 5 characters
    char username[30];
    char password[30];
} MQTT_Info_t;

#define DIS_ANSWER_SIZE 1024

// A consistent copy of MQTT_Info (all empty before the first successful dispatch).
void MQTT_Info_get(MQTT_Info_t *out);

// Runs MQTT_Init until it returns 0, pausing 3 x n s after the n-th failure while n is below
// 20 and 60 s after every further one. Blocks its caller for as long as that takes.
void get_paras_from_dis(void);
// One dispatch: waits for the dispatch host, port and host id, exchanges with the server,
// decrypts the answer with the default key, announces the broker on "/parameter", stores the
// NLU address and fills MQTT_Info. 0, or -1 on any failure.
int MQTT_Init(void);
// One TCP exchange with the server at the IPv4 text and port: sends the request line and reads
// once (at most DIS_ANSWER_SIZE - 1 bytes) into answer, which must hold DIS_ANSWER_SIZE bytes and
// stays zero-terminated. 0 when the request was sent (whether or not an answer came), -1 when no
// connection could be made.
int Connet_disServes(const char *server_ip, int port, const char *hostid, int needMqtt, int nlu,
                     char *answer);
// Publishes the broker's host name on "/parameter" (not retained). 0 once handed to the local
// bus (a refused publish is only logged), -1 when the message could not be built.
int send_mqtt_domain(const char *hostid, const char *host);

// How long one second of the cloud link's pauses lasts, in milliseconds (1000; tests shorten
// it). Socket time-outs are not scaled.
void zarn_cloud_second_ms_set(unsigned ms);
unsigned zarn_cloud_second_ms(void);
// Sleeps the given number of cloud-link seconds.
void zarn_cloud_sleep_s(unsigned seconds);
