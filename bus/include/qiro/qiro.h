/* SPDX-License-Identifier: Apache-2.0 */
/* The QIRO message bus, its C interface: offer services, call them, list them, stop a service
 * loop and learn why something failed. Usable from C99, from C++ (C++11 and later) and from any
 * language with a C foreign-function interface.
 *
 * A thread takes part in the bus through its own bus handle (qiro_open). A handle belongs to the
 * thread that made it: offer, call, run, list and close on that thread only. The one exception
 * is qiro_stop, which any thread and any signal handler may call.
 *
 * Statuses. Every call ends in a 32-bit status: QIRO_OK, one of the other QIRO_* statuses below,
 * or any other value that the service returned, passed through unchanged.
 *
 * Errors. A function that fails (a null handle, 0, or QIRO_BUS_ERROR) keeps the reason in the
 * calling thread's last error: a code (qiro_last_error) and a message that names the path and
 * the system's error (qiro_last_error_message). Success does not clear it, as with errno.
 *
 * Threads and signals. A handle's services answer on its thread, one request at a time, while
 * that thread runs qiro_run (or waits in one of its own calls). */
#ifndef QIRO_QIRO_H
#define QIRO_QIRO_H

#include <stdint.h>

#if defined(_WIN32) && defined(QIRO_BUILDING_LIBRARY)
#define QIRO_API __declspec(dllexport)
#elif defined(__GNUC__) && !defined(_WIN32)
#define QIRO_API __attribute__((visibility("default")))
#else
#define QIRO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Call statuses. */
#define QIRO_OK 0u
#define QIRO_NO_SERVICE 1u     /* nobody offers the sid, or the service is gone */
#define QIRO_UNKNOWN_CODE 2u   /* the service does not know the request code */
#define QIRO_BAD_REQUEST 3u    /* the request could not be carried or was refused */
#define QIRO_REPLY_TOO_LONG 4u /* the reply did not fit the room given */
#define QIRO_BUS_ERROR 5u      /* the bus failed; qiro_last_error tells why */
#define QIRO_TIMEOUT 6u        /* no answer within the time limit */
#define QIRO_WRONG_TYPE 7u     /* the service has another type; *type holds it */

/* Reasons of the last failure (qiro_last_error). */
#define QIRO_ERROR_NONE 0             /* nothing failed on this thread yet */
#define QIRO_ERROR_NO_MEMORY 1        /* memory ran out */
#define QIRO_ERROR_RUNTIME_DIR 2      /* the runtime directory cannot be made, read or trusted */
#define QIRO_ERROR_REGISTER 3         /* a sid's name cannot be registered */
#define QIRO_ERROR_NOT_CONNECTED 4    /* the handle never reached the bus (see its creation) */
#define QIRO_ERROR_INVALID_ARGUMENT 5 /* a null pointer, a wrong thread, a sid not offered... */
#define QIRO_ERROR_TRANSPORT 6        /* the transport failed during a call */
#define QIRO_ERROR_TOO_LARGE 7        /* request or reply room larger than the largest item */

/* The largest request, and the largest reply room, that one call carries: 256 MiB less the
 * 24-byte header. */
#define QIRO_MAX_DATA 268435432u

/* The time limit of a call whose timeout_ms is 0. */
#define QIRO_DEFAULT_TIMEOUT_MS 30000u

/* How long qiro_list waits for each service's answer when its timeout_ms is 0. */
#define QIRO_DEFAULT_LIST_TIMEOUT_MS 5000u

/* One thread's part in the bus. */
typedef struct qiro_bus qiro_bus;

/* A new handle for the calling thread; null on failure (qiro_last_error tells why, for example
 * a runtime directory of another owner or open to other users). */
QIRO_API qiro_bus* qiro_open(void);
/* Takes every service of the handle off the bus and frees the handle; on its own thread only.
 * A null handle is ignored. */
QIRO_API void qiro_close(qiro_bus* bus);

/* Answers one request. `data` holds `length` request bytes; `reply` is the same address, so read
 * the request before writing the reply. `*reply_length` holds the room on entry and must hold
 * the bytes written on return. The result is the call's status: QIRO_OK, another status, or any
 * value of the service's own, which reaches the caller unchanged. */
typedef uint32_t (*qiro_handler)(void* context, uint32_t code, uint8_t* data, uint32_t length,
                                 uint8_t* reply, uint32_t* reply_length);

/* Offers a service under `sid`: callers must present `type`; request code 0 is answered by the
 * bus with `description` (copied; null: an empty answer), every other code by `handler`, called
 * with `context`. Returns 1; 0 when refused (the name cannot be registered, the handle has no
 * bus, a null handler), with the reason in the last error. */
QIRO_API int qiro_offer(qiro_bus* bus, uint32_t sid, uint32_t type, const char* description,
                        qiro_handler handler, void* context);
/* Takes the services offered under `sid` off the bus. Returns 1, or 0 when none was offered. */
QIRO_API int qiro_withdraw(qiro_bus* bus, uint32_t sid);

/* One synchronous call of the service `sid`. `*type` is sent (null: type 0) and, with
 * QIRO_WRONG_TYPE, receives the service's type. The request is `request_length` bytes at
 * `request`; the reply goes to `reply`, whose room is `*reply_length` on entry and which holds
 * the reply's length on return with QIRO_OK (unchanged otherwise). Waits up to `timeout_ms`
 * (0: QIRO_DEFAULT_TIMEOUT_MS). A request or room beyond QIRO_MAX_DATA gives QIRO_BAD_REQUEST
 * or QIRO_REPLY_TOO_LONG at once, before anything is sent. */
QIRO_API uint32_t qiro_call(qiro_bus* bus, uint32_t sid, uint32_t* type, uint32_t code,
                            const void* request, uint32_t request_length, void* reply,
                            uint32_t* reply_length, uint32_t timeout_ms);

/* Serves the handle's services until qiro_stop. Returns 1 when it was stopped, 0 on a wrong
 * thread or a null handle. A stop that came before qiro_run makes it return at once. */
QIRO_API int qiro_run(qiro_bus* bus);
/* Makes the handle's qiro_run return, or its next one when it is not running: from a handler of
 * the handle, from another thread, or from a signal handler (async-signal-safe: no lock, no
 * allocation). The handle must still be open: a thread that stops another's loop does so before
 * that thread closes its handle. Returns 1, or 0 for a null handle. */
QIRO_API int qiro_stop(qiro_bus* bus);
/* Installs a handler of signal `signal_number` (SIGINT, SIGTERM, ...) that calls qiro_stop on
 * `bus`; null `bus` restores the default action. One handle per process is stopped this way.
 * Returns 1, or 0 when the signal cannot be caught. */
QIRO_API int qiro_stop_on_signal(qiro_bus* bus, int signal_number);

/* One service offered on the bus, as qiro_list shows it. */
typedef struct qiro_service_info {
    uint32_t sid;
    long pid;                /* the process that offers it */
    int details_known;       /* 1 when type and description were learned from the service */
    uint32_t type;           /* its type, when details_known */
    const char* description; /* its description (never null), valid during the visit only */
} qiro_service_info;

typedef void (*qiro_list_visitor)(void* context, const qiro_service_info* service);

/* Visits every service offered on this machine's bus for this user, in the order of the sids;
 * where several processes offer one sid, the one that calls reach comes first. Type and
 * description are asked of each service with request code 0, waiting up to `timeout_ms` each
 * (0: QIRO_DEFAULT_LIST_TIMEOUT_MS); a service that does not answer in time is listed with
 * details_known 0.
 * Returns 1, or 0 when the bus's runtime directory cannot be read (last error). */
QIRO_API int qiro_list(qiro_bus* bus, qiro_list_visitor visit, void* context, uint32_t timeout_ms);

/* The reason of the calling thread's last failure: a QIRO_ERROR_* code, and a message in words
 * that names the path and the system's error (never null, empty when nothing failed). */
QIRO_API int qiro_last_error(void);
QIRO_API const char* qiro_last_error_message(void);

/* "Ok", "NoService", ... for the eight statuses above; null for any other value. */
QIRO_API const char* qiro_status_name(uint32_t status);

#ifdef __cplusplus
}
#endif

#endif /* QIRO_QIRO_H */
