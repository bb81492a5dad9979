/* SPDX-License-Identifier: Apache-2.0 */
/* A minimal service on the QIRO bus, in C: code 0 answers with its description (the bus does
 * that), every other code with the request bytes. Serves until SIGINT or SIGTERM, then takes
 * its service off the bus and ends with status 0.
 *
 *   echo_service [SID]          (default 4242) */
#include <qiro/qiro.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

/* The request already lies where the reply goes: `data` and `reply` are one address. */
static uint32_t echo(void* context, uint32_t code, uint8_t* data, uint32_t length, uint8_t* reply,
                     uint32_t* reply_length) {
    (void)context;
    (void)code;
    (void)data;
    (void)reply;
    if (length > *reply_length) {
        return QIRO_REPLY_TOO_LONG;
    }
    *reply_length = length;
    return QIRO_OK;
}

int main(int argc, char** argv) {
    const uint32_t sid = (uint32_t)(argc > 1 ? strtoul(argv[1], NULL, 0) : 4242);
    qiro_bus* bus = qiro_open();
    if (bus == NULL) {
        fprintf(stderr, "echo_service: %s\n", qiro_last_error_message());
        return 1;
    }
    if (!qiro_offer(bus, sid, 0, "echo: answers with the request", echo, NULL) ||
        !qiro_stop_on_signal(bus, SIGINT) || !qiro_stop_on_signal(bus, SIGTERM)) {
        fprintf(stderr, "echo_service: %s\n", qiro_last_error_message());
        qiro_close(bus);
        return 1;
    }
    printf("offering sid %u\n", sid);
    fflush(stdout);
    qiro_run(bus);
    qiro_close(bus);
    return 0;
}
