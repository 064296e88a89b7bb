/* marrowfin's own DPI engine: C interface.
 *
 * One engine, one bundle (the protocol table), one worker per processing thread, one flow per
 * session. A worker and the flows created on it are used by one thread at a time; the bundle's
 * signature and attribute switches may be flipped from another thread while workers run.
 * Negative status and null handles mean failure; qmdpi_error_get() gives the code of the calling
 * thread's last failure and qmdpi_error_get_string() its text. */
#ifndef MARROWFIN_DPI_QMDPI_H
#define MARROWFIN_DPI_QMDPI_H

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qmdpi_engine;
struct qmdpi_bundle;
struct qmdpi_worker;
struct qmdpi_flow;
struct qmdpi_result;
struct qmdpi_signature;
struct qmdpi_attr;

/* Error codes (negative). */
enum {
    QMDPI_EINVAL = -1,    /* bad argument or configuration text */
    QMDPI_ENOMEM = -2,    /* allocation failed */
    QMDPI_ENOTFOUND = -3, /* no such protocol, attribute or signature */
    QMDPI_ELIMIT = -4,    /* flow or worker limit reached */
    QMDPI_ESTATE = -5,    /* call not valid in this state (no PDU set, bundle not active...) */
};

/* Protocol ids the engine itself uses. */
enum {
    QMDPI_PROTO_BASE = 1,    /* root of every path; skipped when a path is printed */
    QMDPI_PROTO_UNKNOWN = 4, /* a flow no probe recognised */
    QMDPI_PROTO_IP = 81,
    QMDPI_PROTO_IP6 = 82,
    QMDPI_PROTO_TCP = 205,
    QMDPI_PROTO_UDP = 216,
};

/* Attribute id every protocol reports at the end of a message or transaction (flag 2 set). */
#define QMDPI_ATTR_END_OF_MESSAGE 617

/* First byte of the result flags. */
#define QMDPI_RFLAG_OFFLOAD 0x10u /* the flow needs no more packets */
#define QMDPI_RFLAG_DIR_SHIFT 6   /* bits 6-7: direction of the packet, 1 client->server, 2 back */

/* Attribute flags. */
#define QMDPI_AFLAG_END 0x2u      /* this attribute closes a message or transaction */
#define QMDPI_AFLAG_DIR_HINT 0x4u /* set: client->server (used when a result's direction is 3) */
#define QMDPI_AFLAG_OWN_DIR 0x8u  /* the attribute names its direction (DIR_HINT); its result's is then 3 */

/* Flags given to qmdpi_worker_pdu_set. GAP: `length` bytes of that direction (0: an unknown
 * number) were lost; data is null. A gap reaches the dissector (or gives the flow up when it has
 * no way to handle one) and is never joined to the bytes around it; UDP flows ignore it. */
#define QMDPI_PDU_FLAG_GAP 0x1u

/* Directions given to qmdpi_worker_pdu_set. */
#define QMDPI_DIR_CTS 1
#define QMDPI_DIR_STC 2

/* Attribute data types (see dpi/catalogue.hpp for the full list). */
enum {
    QMDPI_DT_UINT8 = 1,
    QMDPI_DT_UINT16 = 2,
    QMDPI_DT_UINT32 = 3,
    QMDPI_DT_UINT64 = 4,
    QMDPI_DT_STRING = 6,
    QMDPI_DT_IPV4 = 7,     /* 4 bytes, network order; formatted as dotted text */
    QMDPI_DT_IPV6 = 8,     /* 16 bytes; formatted as RFC 5952 text */
    QMDPI_DT_TIMEVAL = 11, /* int64 seconds, int64 microseconds (host order) */
    QMDPI_DT_CBINARY = 12, /* uint32 length, then the bytes */
    QMDPI_DT_BINARY = 13,  /* raw bytes */
    QMDPI_DT_DECIMAL = 22, /* a decimal number as text (quality figures such as MOS) */
    QMDPI_DT_NONE = 25,    /* carries no value */
    QMDPI_DT_INT32 = 31,   /* signed, host order */
};

/* A protocol path: outermost first. */
struct qmdpi_path {
    int qp_len;
    int qp_value[8];
};

typedef int (*qmdpi_signature_callback)(struct qmdpi_bundle*, const struct qmdpi_signature*, void*);

/* Errors. */
int qmdpi_error_get(void);
const char* qmdpi_error_get_string(struct qmdpi_bundle* bundle, int code);

/* Engine: "injection_mode=stream;nb_workers=N;nb_flows=M" (every key optional). */
struct qmdpi_engine* qmdpi_engine_create(const char* config);
int qmdpi_engine_config_get(struct qmdpi_engine* engine, const char* key);
void qmdpi_engine_destroy(struct qmdpi_engine* engine);

struct qmdpi_worker* qmdpi_worker_create(struct qmdpi_engine* engine);
void qmdpi_worker_destroy(struct qmdpi_worker* worker);

/* The protocol table is built in; path must be null. */
struct qmdpi_bundle* qmdpi_bundle_create_from_file(struct qmdpi_engine* engine, const char* path);
void qmdpi_bundle_destroy(struct qmdpi_bundle* bundle);
int qmdpi_bundle_signature_foreach_permitted(struct qmdpi_bundle* bundle, qmdpi_signature_callback callback,
                                             void* user);
int qmdpi_bundle_signature_enable(struct qmdpi_bundle* bundle, const char* name);
int qmdpi_bundle_signature_disable(struct qmdpi_bundle* bundle, const char* name);
int qmdpi_bundle_activate(struct qmdpi_bundle* bundle);
int qmdpi_bundle_attr_register(struct qmdpi_bundle* bundle, const char* protocol, const char* attribute);
int qmdpi_bundle_attr_unregister(struct qmdpi_bundle* bundle, const char* protocol, const char* attribute);
int qmdpi_bundle_tune_set(struct qmdpi_bundle* bundle, const char* protocol, const char* tune, int value);

/* Catalogue. */
const struct qmdpi_signature* qmdpi_worker_signature_get_byid(struct qmdpi_worker* worker,
                                                              struct qmdpi_bundle* bundle, int protocol_id);
const struct qmdpi_attr* qmdpi_worker_attr_get_byid(struct qmdpi_worker* worker, struct qmdpi_bundle* bundle,
                                                    int protocol_id, int attribute_id);
int qmdpi_signature_id_get(const struct qmdpi_signature* signature);
const char* qmdpi_signature_name_get(const struct qmdpi_signature* signature);
const char* qmdpi_attr_name_get(const struct qmdpi_attr* attr);
int qmdpi_attr_datatype_get(const struct qmdpi_attr* attr);
int qmdpi_attr_parent_id_get(const struct qmdpi_attr* attr);

/* Flows. Addresses are 4 bytes (layer 3 QMDPI_PROTO_IP) or 16 (QMDPI_PROTO_IP6); ports in host order. */
struct qmdpi_flow* qmdpi_flow_create(struct qmdpi_worker* worker, int layer3, int layer4,
                                     const void* client_address, uint16_t client_port,
                                     const void* server_address, uint16_t server_port);
/* Destroys the flow; *result (may be null) receives its last result, valid until the worker's next call:
 * with a result, a dissector still following the flow first reports what the flow's end completes. */
int qmdpi_flow_destroy(struct qmdpi_worker* worker, struct qmdpi_flow* flow, struct qmdpi_result** result);

/* Per packet: pdu_set (data of one direction, reassembled for TCP), optionally pdu_header_set, then
 * process. The result stays valid until the worker's next pdu_set, process or flow_destroy. */
int qmdpi_worker_pdu_set(struct qmdpi_worker* worker, const void* data, int length,
                         const struct timeval* time, int layer, int direction, int flags);
int qmdpi_worker_pdu_header_set(struct qmdpi_worker* worker, const void* ip_header, const void* l4_header);
int qmdpi_worker_process(struct qmdpi_worker* worker, struct qmdpi_flow* flow, struct qmdpi_result** result);

/* Results. */
unsigned qmdpi_result_flags_get(const struct qmdpi_result* result); /* low byte = first byte */
const struct qmdpi_path* qmdpi_result_path_get(const struct qmdpi_result* result);
/* Hands out the attribute at *index and advances it (start with 0); 0 while one was handed out. */
int qmdpi_result_attr_getnext_with_index(struct qmdpi_result* result, int* protocol_id, int* index,
                                         int* attribute_id, const char** value, int* length, int* flags);
/* One attribute as the result holds it, with its catalogue entry's data type and parent: its value is
 * the `length` bytes at `offset` of the result's bytes (none when `length` is 0). */
struct qmdpi_result_item {
    int protocol_id, attribute_id, flags;
    unsigned offset, length;
    int parent_id, datatype;
};
/* The result's attributes in order (*items, the count returned) and the bytes their values lie in
 * (*bytes); both valid as long as the result is. */
int qmdpi_result_items_get(const struct qmdpi_result* result, const struct qmdpi_result_item** items,
                           const char** bytes);
/* Writes the value as NUL-terminated text; returns the bytes written without the NUL, below 1 when
 * nothing usable was written. */
int qmdpi_worker_data_attr_to_buffer(struct qmdpi_worker* worker, struct qmdpi_bundle* bundle, char* buffer,
                                     int size, int protocol_id, int attribute_id, int flags,
                                     const char* value, int length);

/* Shutdown walk. */
int qmdpi_bundle_flow_get_count(struct qmdpi_bundle* bundle);
struct qmdpi_flow* qmdpi_bundle_get_gc_head(struct qmdpi_worker* worker, struct qmdpi_bundle* bundle);
struct qmdpi_flow* qmdpi_bundle_get_gc_next(struct qmdpi_flow* flow);

#ifdef __cplusplus
}
#endif

#endif
