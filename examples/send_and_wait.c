/* Sends one SMS through kqClient and waits until it has a final outcome.
 *
 *   KQ_PASSWORD=... send_and_wait PORT RECIPIENT TEXT [HOST] [USER]
 *
 * Prints every event on one line and ends with 0 when the message was
 * delivered, 1 otherwise. */
#include "kqClient.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifdef _WIN32
#include <windows.h>
static void pause_ms(int ms) { Sleep((DWORD)ms); }
#else
/* Splits the time because nanosleep refuses a nanosecond part of a full second or more: 1500 ms
   becomes 1 s and 500000000 ns. */
static void pause_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}
#endif

/* Indexed directly by the event's outcome, so the order must follow the values of the KQC_
   constants, and a new outcome needs an entry here. */
static const char* const outcome_names[] = {"", "ACCEPTED", "REJECTED", "DELIVERED", "FAILED",
                                            "TIMEOUT", "EXPIRED", "UNSENT"};
static const char* const state_names[] = {"", "CONNECTING", "UP", "DOWN", "CLOSED"};

/* Atomic because on_event stores it while main is polling it. */
static atomic_int final_outcome; /* 0 until the message has a final one */

static void on_event(const kqc_event* e, void* context) {
    (void)context;
    switch (e->type) {
    case KQC_EVENT_STATE:
        printf("connection %d %s %s\n", e->connection, state_names[e->state], e->reason);
        break;
    case KQC_EVENT_OUTCOME:
        printf("message %s %s (attempts %d, status %s %s)\n", e->message_id, outcome_names[e->outcome],
               e->attempts, e->status_code, e->status_message);
        /* ACCEPTED and TIMEOUT are printed but leave the wait running, since another outcome can
           still follow; REJECTED, for example, ends it. */
        if (e->outcome != KQC_ACCEPTED && e->outcome != KQC_TIMEOUT) atomic_store(&final_outcome, e->outcome);
        break;
    case KQC_EVENT_LOG: printf("log %d: %s\n", e->log_level, e->reason); break;
    default: break;
    }
    /* Without the flush, lines would sit in the buffer when the output goes to a pipe or a file. */
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s PORT RECIPIENT TEXT [HOST] [USER]\n", argv[0]);
        return 2;
    }
    kqc_options options;
    kqc_options_init(&options);
    options.port = (uint16_t)atoi(argv[1]);
    options.host = argc > 4 ? argv[4] : "127.0.0.1";
    options.user = argc > 5 ? argv[5] : "admin";
    /* An unset variable gives an empty password, not a null pointer. */
    options.password = getenv("KQ_PASSWORD") ? getenv("KQ_PASSWORD") : "";
    options.callback = on_event;

    kqc_client* client = NULL;
    int status = kqc_open(&options, &client);
    if (status != KQC_OK) {
        fprintf(stderr, "kqc_open: %s\n", kqc_strerror(status));
        return 1;
    }
    kqc_sms sms = {argv[2], argv[3], NULL, NULL, NULL};
    /* Room for eight characters and the terminating NUL. */
    char id[9];
    status = kqc_submit(client, &sms, id);
    if (status == KQC_OK) {
        printf("submitted %s\n", id);
        /* Counts pauses, not clock time: at most 6000 pauses of 10 ms, so a minute or slightly
           more. Running out leaves final_outcome at 0, which makes the exit code 1. */
        for (int waited = 0; atomic_load(&final_outcome) == 0 && waited < 60000; waited += 10) pause_ms(10);
    } else {
        fprintf(stderr, "kqc_submit: %s\n", kqc_strerror(status));
    }
    /* Close comes before free, and the outcome is read after both, so one stored during the close
       still decides the exit code. */
    kqc_close(client);
    kqc_free(client);
    return atomic_load(&final_outcome) == KQC_DELIVERED ? 0 : 1;
}
