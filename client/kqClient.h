/* kqClient: application-facing client of the SMS gateway's text protocol.
 *
 * A client keeps `connections` logins to one gateway account, sends each
 * submitted SMS on one of them and reports what became of it (accepted,
 * rejected, delivered, failed, timed out, expired, unsent) through one
 * callback. It reconnects on its own and never ends the process.
 *
 * A message has exactly one final outcome (REJECTED, DELIVERED, FAILED,
 * EXPIRED or UNSENT); its id is remembered after it, and whatever the gateway
 * says of it later is acknowledged and passed on as a LOG event only.
 *
 * All of it runs on a loop: by default one thread of the client's own, or a
 * kqc_loop of one or more threads shared by the clients opened on it, with
 * each client's connections spread over its threads. A client's callbacks
 * run one at a time whatever thread they run on, and must not block (a
 * callback that blocks holds up that client's other connections, and the
 * other clients on its thread). kqc_submit and kqc_close may be called from
 * any thread, a callback included. */
#ifndef KQ_CLIENT_H
#define KQ_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KQC_BUILDING_LIBRARY)
#    define KQC_API __declspec(dllexport)
#  else
#    define KQC_API __declspec(dllimport)
#  endif
#else
#  define KQC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kqc_client kqc_client;
/* Threads that clients share (kqc_loop_open); see kqc_options.loop. */
typedef struct kqc_loop kqc_loop;

enum kqc_status {            /* every function's result */
    KQC_OK = 0,
    KQC_ERR_INVALID = 1,     /* bad argument; nothing queued or changed */
    KQC_ERR_FULL = 2,        /* outbox at max_queued: try later */
    KQC_ERR_CLOSED = 3,      /* kqc_close has begun */
    KQC_ERR_STORE = 4,       /* the durable store failed (see the log event) */
    KQC_ERR_SYSTEM = 5,      /* sockets, threads or memory */
    KQC_ERR_NOT_FOUND = 6    /* kqc_ended: no outcome known for that id */
};

enum kqc_event_type { KQC_EVENT_STATE = 1, KQC_EVENT_OUTCOME = 2,
                      KQC_EVENT_INBOUND = 3, KQC_EVENT_LOG = 4,
                      KQC_EVENT_ROOM = 5 };  /* after a submit got KQC_ERR_FULL: the outbox is
                                                down to half of max_queued (once per FULL spell;
                                                connection -1, no other field) */

enum kqc_state {             /* of one connection (one login) */
    KQC_CONNECTING = 1, KQC_UP = 2, KQC_DOWN = 3, KQC_CLOSED = 4 };

enum kqc_outcome {           /* of one message */
    KQC_ACCEPTED = 1,        /* the gateway's sendmessage for our messageid, statuscode 0 or none */
    KQC_REJECTED = 2,        /* ... with another statuscode: final */
    KQC_DELIVERED = 3,       /* deliveryreport, statuscode 0: final */
    KQC_FAILED = 4,          /* deliveryreport, another statuscode: final */
    KQC_TIMEOUT = 5,         /* sent, no acceptance within accept_timeout_ms: not final */
    KQC_EXPIRED = 6,         /* not accepted within message_ttl_ms: final (one in flight then is
                                not written again: the gateway's answer decides, or EXPIRED once
                                accept_timeout_ms has passed without one) */
    KQC_UNSENT = 7,          /* never written when kqc_close ended: final
                                (with a store it stays there for the next open) */
    KQC_DEFERRED = 8,        /* the gateway answered with one of retry_codes ("try later"):
                                written again after a back-off, same id: not final */
    KQC_UNCONFIRMED = 9      /* after_drop KQC_HOLD: written, unanswered when its connection
                                dropped (or its run crashed: then at the next open, connection
                                -1), never written again: not final */
};

enum kqc_after_drop {        /* what becomes of a message written but unanswered at a drop */
    KQC_RESEND = 0,          /* written again first on the next connection up (at least once:
                                a gateway that had taken it after all may accept it twice) */
    KQC_HOLD = 1             /* never written again: UNCONFIRMED, then DELIVERED/FAILED if a
                                report comes, else EXPIRED at the end of its validity */
};

enum kqc_log_level {         /* of a LOG event */
    KQC_LOG_ERROR = 0, KQC_LOG_WARNING = 1, KQC_LOG_INFO = 2 };

typedef struct kqc_field { const char* key; const char* value; size_t value_size; } kqc_field;

/* Every pointer in an event is valid during the callback only. Strings that
 * do not apply to an event are "" (never NULL); `connection` is -1 for an
 * event that concerns no connection. */
typedef struct kqc_event {
    int type;                    /* kqc_event_type */
    int connection;              /* 0 .. connections-1 */
    int state;                   /* KQC_EVENT_STATE */
    const char* reason;          /* STATE: why DOWN or CLOSED; LOG: the line */
    int retry_in_ms;             /* STATE DOWN: when the next attempt starts */
    const char* message_id;      /* OUTCOME */
    int outcome;                 /* OUTCOME: kqc_outcome */
    const char* status_code;     /* OUTCOME: as the gateway sent it, or ""; STATE DOWN or */
    const char* status_message;  /*   CLOSED after a refused login: the login reply's (decoded) */
    int attempts;                /* OUTCOME: how often the message was written */
    int log_level;               /* LOG: kqc_log_level */
    const kqc_field* fields;     /* OUTCOME from the gateway, INBOUND: every field */
    size_t field_count;          /*   of the gateway PDU, values decoded (%XX, + as space) */
} kqc_event;

typedef void (*kqc_callback)(const kqc_event* event, void* context);

typedef struct kqc_options {
    size_t struct_size;          /* set by kqc_options_init; lets the struct grow */
    const char* host;            /* a host name, a dotted IPv4 or an IPv6 literal: looked up
                                    on every attempt, without blocking; one that does not
                                    resolve is a DOWN with the resolver's word, not a failed
                                    open. Each address it resolves to is tried in order */
    uint16_t port;
    const char* user;
    const char* password;
    int connections;             /* parallel logins of the account: 1 */
    int keepalive_ms;            /* 30000 (40 at least) */
    int reply_timeout_ms;        /* silence after a keep-alive that means dead: 10000 (20 at least) */
    int handshake_timeout_ms;    /* 10000 (20 at least) */
    int reconnect_min_ms;        /* 1000: full-jitter exponential back-off ... */
    int reconnect_max_ms;        /* 60000: ... capped here */
    int login_refusals_to_stop;  /* 3 refused logins in a row: CLOSED, "login refused" */
    int accept_timeout_ms;       /* 30000 (20 at least) */
    int message_ttl_ms;          /* 86400000 */
    int close_drain_ms;          /* 5000 */
    size_t max_queued;           /* 100000 messages not yet accepted (recovered ones included) */
    const char* store_path;      /* NULL: in memory; else a SQLite file, its name UTF-8 ("",
                                    ":memory:" and other bytes are invalid). With a store an outcome is passed on after the
                                    commit that records it, and acknowledged after that */
    int store_synchronous_full;  /* 1: survives power loss (default); 0: survives a process crash */
    kqc_callback callback;
    void* context;
    int max_attempts;            /* 5: a message whose write the gateway may have been reading
                                    when its connection was lost (written before the last
                                    write it answered there, or first after it) this often
                                    ends REJECTED (status code "") */
    size_t max_awaiting;         /* 1000000 accepted messages waiting for a report; beyond it
                                    the oldest wait is given up, with a LOG event */
    int after_drop;              /* KQC_RESEND (default) or KQC_HOLD */
    const char* gateways;        /* NULL: host/port; else "host:port,host:port" (IPv6
                                    "[addr]:port"), tried in this order by each connection,
                                    which stays on the one that works and moves on to the
                                    next after a failed connect, look-up or handshake, or a
                                    refused login. UP's reason is "up on HOST:PORT"; a DOWN's
                                    and a CLOSED's reason end " on HOST:PORT". CLOSED "login
                                    refused" once every address refused
                                    login_refusals_to_stop logins in a row */
    int failback_ms;             /* 300000: a connection up on a later address tries the first
                                    again this often, when none of its messages is in flight
                                    (a clean close: DOWN "failing back to HOST:PORT") */
    int tls;                     /* 0: plain TCP (default); 1: TLS 1.2 or newer, the gateway's
                                    certificate always verified, its name included; the
                                    handshake ends before the first protocol byte. A failed
                                    handshake is a DOWN whose reason is the TLS library's text;
                                    a certificate that does not verify or an alert stops the
                                    connection like refused logins, a time-out or a close is
                                    retried. kqc_close sends close_notify (waiting 1 s at most) */
    const char* tls_ca_file;     /* NULL: the system's store of certificates */
    const char* tls_server_name; /* NULL: the host of the address; also sent as SNI */
    const char* tls_cert_file;   /* a client certificate (PEM), optional */
    const char* tls_key_file;    /*   and its key; NULL: the key is in tls_cert_file's PEM */
    double max_rate;             /* SMS per second for the whole client, across its
                                    connections: 0 (default) no limit beyond pacing. Burst of
                                    one: no second holds more than max_rate + 1 SMS writes;
                                    acknowledgements and keep-alives are never held back */
    int max_in_flight;           /* per connection, SMS written and not yet answered: 0 (default)
                                    no limit. A connection at it writes acknowledgements and
                                    keep-alives only */
    const char* retry_codes;     /* NULL: none; else "88,89": gateway status codes, integers, that
                                    mean "try later". Such an answer is KQC_DEFERRED and the message is
                                    written again after a full-jitter back-off, ahead of the
                                    messages of its priority not yet written. Two messages
                                    deferred within a second halve the client's rate (once a
                                    second at most) from what the gateway accepted in the last
                                    second; it climbs back by a tenth of that a second, holds
                                    there a minute, then grows towards max_rate or the pacing's
                                    ceiling. A message's own retries never halve it. Its
                                    validity still runs */
    int retry_min_ms;            /* 1000: the back-off after a deferral, doubling with each ... */
    int retry_max_ms;            /* 60000: ... up to here */
    kqc_loop* loop;              /* NULL (default): the client runs on a loop of one thread of its
                                    own; else on this one, beside the other clients on it, its
                                    connections spread over the loop's threads */
} kqc_options;

/* Its PDU, once encoded, must fit the 1 MiB a gateway frames: a larger one
 * is KQC_ERR_INVALID at submit. */
typedef struct kqc_sms {
    const char* recipient;       /* required, non-empty */
    const char* text;            /* UTF-8 */
    const char* originator;      /* NULL: "" */
    const char* message_type;    /* NULL: "SMS:TEXT"; no "&", STX, ETX */
    const char* service_provider;/* NULL: "" */
} kqc_sms;

/* Grows at its end only: kqc_stats_get_sized writes the fields a caller's
 * struct holds. */
typedef struct kqc_stats {
    size_t queued, in_flight, awaiting_report;
    uint64_t accepted, rejected, delivered, failed, timeouts, expired;
    uint64_t reconnects; int connections_up;
    uint64_t failovers;          /* moves of a connection to another gateway address (failing
                                    back included) */
    uint64_t deferred;           /* KQC_DEFERRED outcomes */
    double rate;                 /* SMS per second the client allows itself now: max_rate, or
                                    less while it backs off after a deferral; 0 for no limit */
} kqc_stats;

enum kqc_priority { KQC_PRIORITY_NORMAL = 0, KQC_PRIORITY_HIGH = 1 };

/* What one submit may ask beyond kqc_options; filled by
 * kqc_submit_options_init, and may grow at its end like kqc_options. */
typedef struct kqc_submit_options {
    size_t struct_size;
    int priority;                /* a HIGH message is written before every NORMAL one not yet
                                    written; first in, first out within a priority */
    int ttl_ms;                  /* this message's validity: 0 (default) message_ttl_ms */
    const char* key;             /* NULL: none; else an idempotency key of 1 to 64 printable
                                    ASCII bytes. While the message with this key waits, and
                                    for message_ttl_ms after its last outcome (with a store:
                                    across opens), a submit with the same key queues nothing
                                    and gives KQC_OK and the first message's id */
} kqc_submit_options;

/* A loop of `threads` threads (1 at least), running at once, for clients to
 * share: a program serving many accounts runs them all on a few threads, and
 * a client with many connections spreads them over several. */
KQC_API int  kqc_loop_open(int threads, kqc_loop** loop);
/* After every client opened on it has been freed: stops its threads and
 * frees it. While a client still uses it, it frees nothing and gives
 * KQC_ERR_INVALID. NULL is fine. Never from a callback. */
KQC_API int  kqc_loop_free(kqc_loop* loop);
KQC_API void kqc_options_init(kqc_options* options);
KQC_API void kqc_submit_options_init(kqc_submit_options* options);
/* Returns at once; connects in the background. */
KQC_API int  kqc_open(const kqc_options* options, kqc_client** client);
/* Any thread; never blocks on the network. `message_id` may be NULL. */
KQC_API int  kqc_submit(kqc_client* client, const kqc_sms* sms, char message_id[9]);
/* In order; stops at the first that fails, with its status. */
KQC_API int  kqc_submit_many(kqc_client* client, const kqc_sms* sms, size_t count,
                             char (*message_ids)[9], size_t* queued);
/* As kqc_submit and kqc_submit_many, with `options` NULL (the defaults) or
 * one per message. A message whose key is known queues nothing and counts in
 * `queued`: its id is the first message's. */
KQC_API int  kqc_submit_ex(kqc_client* client, const kqc_sms* sms, const kqc_submit_options* options,
                           char message_id[9]);
KQC_API int  kqc_submit_many_ex(kqc_client* client, const kqc_sms* sms, const kqc_submit_options* options,
                                size_t count, char (*message_ids)[9], size_t* queued);
/* Drains within close_drain_ms, then CLOSED for each connection; no callback
 * runs after it returns; from inside a callback (or any thread of the
 * client's loop) it is deferred. KQC_ERR_STORE: the store could not commit
 * everything (a full disk, a deleted file); outcomes it did not commit were
 * not passed on (see the log event). */
KQC_API int  kqc_close(kqc_client* client);
/* After kqc_close (or it closes first); NULL is fine. Never from a callback. */
KQC_API void kqc_free(kqc_client* client);
/* The counts, `size` bytes of them: sizeof(kqc_stats) of the caller's header,
 * at least the first release's (up to connections_up), else KQC_ERR_INVALID. */
KQC_API int  kqc_stats_get_sized(kqc_client* client, kqc_stats* stats, size_t size);
/* The first release's fields only, for binaries built before kqc_stats grew.
 * Code built with this header calls kqc_stats_get_sized through the macro. */
KQC_API int  kqc_stats_get(kqc_client* client, kqc_stats* stats);
#if !defined(KQC_BUILDING_LIBRARY)
#  define kqc_stats_get(client, stats) kqc_stats_get_sized((client), (stats), sizeof(kqc_stats))
#endif
KQC_API const char* kqc_strerror(int status);

/* The messages a store kept from an earlier run, as kqc_open found them: the
 * client sends them (or waits for their reports) by itself, so an
 * application that keeps its own records can tell which of its messages are
 * already on their way. Visited in submission order, on the calling thread;
 * the pointers are valid during the visit only. Without a store: none. */
typedef struct kqc_recovered_message {
    const char* message_id;
    const char* recipient;
    const char* text;
    const char* originator;
    const char* message_type;
    const char* service_provider;
    int accepted;                /* 1: accepted, waiting for its report */
    int attempts;                /* writes so far, counted across runs */
    int priority;                /* kqc_priority */
    const char* key;             /* its idempotency key, or "" */
} kqc_recovered_message;
typedef void (*kqc_recovered_visitor)(const kqc_recovered_message* message, void* context);
KQC_API int  kqc_recovered(kqc_client* client, kqc_recovered_visitor visit, void* context);

/* The final outcome a message reached, in this run or an earlier one, as the
 * store committed it (the commit comes before the outcome's event): an
 * application that crashed between the two asks here. Kept as long as the
 * id is (message_ttl_ms after its end, a million ids at most). KQC_OK and one
 * visit, on the calling thread, the pointers valid during it;
 * KQC_ERR_NOT_FOUND and no visit when the store knows no outcome for the id
 * (not ended, forgotten, ended before stores kept outcomes, or no store: the
 * client keeps no outcomes in memory); KQC_ERR_STORE when the file cannot be
 * read. Any thread; it may wait for a commit in progress (a sync), so
 * not from a callback. */
typedef struct kqc_ended_message {
    const char* message_id;
    int outcome;                 /* kqc_outcome: REJECTED, DELIVERED, FAILED, EXPIRED */
    const char* status_code;     /* as its OUTCOME event had them */
    const char* status_message;
    int attempts;
    int64_t ended_at_ms;         /* when it ended: wall clock, ms since 1970 */
} kqc_ended_message;
typedef void (*kqc_ended_visitor)(const kqc_ended_message* message, void* context);
KQC_API int  kqc_ended(kqc_client* client, const char* message_id, kqc_ended_visitor visit, void* context);
KQC_API const char* kqc_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KQ_CLIENT_H */
