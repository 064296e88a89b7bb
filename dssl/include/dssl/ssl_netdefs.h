/* The packet record and address record the SSL decoder reads. The session
 * engine owns these types; this header only makes them visible to the SSL
 * code. */
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#ifndef DSSL_HAVE_PACKET_RECORD
#define DSSL_HAVE_PACKET_RECORD 1

typedef struct ip_addr_ {
    uint8_t addr[16];
    uint8_t len;
} ip_addr;

typedef enum NM_PacketDir_ {
    NM_DIR_UNKNOWN = 0,
    NM_DIR_CLIENT_TO_SERVER = 1,
    NM_DIR_SERVER_TO_CLIENT = 2
} NM_PacketDir;

struct _TcpSession;
typedef struct _TcpSession TcpSession;

typedef struct DSSL_Pkt_ {
    const u_char* frame;
    struct timeval capture_time;
    uint32_t captured_length;
    uint32_t wire_length;
    uint8_t link_type;
    const u_char* eth_hdr;
    uint16_t vlan_ids[5];
    const u_char* arp_hdr;
    const u_char* ip_hdr;
    const u_char* tcp_hdr;
    const u_char* udp_hdr;
    TcpSession* owner_session;
    struct DSSL_Pkt_* queue_next;
    struct DSSL_Pkt_* queue_prev;
    struct timeval acked_at;
    uint16_t payload_length;
    uint16_t pkt_flags;
    const char* source_name;
    uint16_t fragment_count;
    uint32_t vxlan_id;
} DSSL_Pkt;

#endif
