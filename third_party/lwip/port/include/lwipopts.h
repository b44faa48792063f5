/* Options of the engine's lwIP builds (all four shards): a stack without an
 * operating-system layer that terminates whatever a TUN device carries,
 * IPv4 and IPv6, TCP tuned for bulk traffic through large windows. */
#ifndef QUARN_LWIPOPTS_H
#define QUARN_LWIPOPTS_H

/* ---- operating mode: callbacks only, the caller serialises every call ---- */
#define NO_SYS                          1
#define SYS_LIGHTWEIGHT_PROT            0
#define LWIP_NETCONN                    0
#define LWIP_SOCKET                     0
#define LWIP_CALLBACK_API               1
#define LWIP_TIMERS                     1

/* ---- protocols ---------------------------------------------------------- */
#define LWIP_IPV4                       1
#define LWIP_IPV6                       1
#define LWIP_IPV6_SCOPES                1
#define LWIP_RAW                        1
#define LWIP_UDP                        1
#define LWIP_UDPLITE                    0
#define LWIP_TCP                        1
#define LWIP_ICMP                       1
#define LWIP_ICMP6                      1
#define LWIP_IPV6_MLD                   0
#define LWIP_ND6_QUEUEING               1
#define LWIP_ARP                        0
#define LWIP_ETHERNET                   0
#define LWIP_DHCP                       0
#define LWIP_AUTOIP                     0
#define LWIP_IGMP                       0
#define LWIP_DNS                        0
#define LWIP_IPV6_DHCP6                 0
#define IP_FORWARD                      0
#define LWIP_IPV6_FORWARD               0
/* A stack standing for every address solicits no routers. */
#define LWIP_IPV6_SEND_ROUTER_SOLICIT   0

/* ---- the one interface: the loopback interface of lwip_init ------------- */
#define LWIP_SINGLE_NETIF               0
#define LWIP_HAVE_LOOPIF                1
#define LWIP_NETIF_LOOPBACK             1
/* Packets the stack sends to its own loopback addresses wait in a queue
 * nobody polls: keep it short so such traffic cannot pile up. */
#define LWIP_LOOPBACK_MAX_PBUFS         8
#define LWIP_IPV6_NUM_ADDRESSES         3
#define LWIP_IPV6_ADDRESS_LIFETIMES     1
#define LWIP_ND6_ALLOW_RA_UPDATES       1
#define LWIP_NETIF_STATUS_CALLBACK      0
#define LWIP_NETIF_LINK_CALLBACK        0

/* ---- fragments ------------------------------------------------------------ */
#define IP_REASSEMBLY                   1
#define IP_FRAG                         1
#define LWIP_IPV6_REASS                 1
#define LWIP_IPV6_FRAG                  1
/* With 64-bit pointers the reassembly's bookkeeping does not fit in the
 * fragment header it would overlay: it keeps a copy of the header. */
#define IPV6_FRAG_COPYHEADER            1

/* ---- checksums: generated on output, never verified on input ----------- */
#define LWIP_CHECKSUM_CTRL_PER_NETIF    0
#define CHECKSUM_GEN_IP                 1
#define CHECKSUM_GEN_IP_INLINE          1
#define CHECKSUM_GEN_UDP                1
#define CHECKSUM_GEN_TCP                1
#define CHECKSUM_GEN_ICMP               1
#define CHECKSUM_GEN_ICMP6              1
#define CHECKSUM_CHECK_IP               0
#define CHECKSUM_CHECK_UDP              0
#define CHECKSUM_CHECK_TCP              0
#define CHECKSUM_CHECK_ICMP             0
#define CHECKSUM_CHECK_ICMP6            0
#define LWIP_CHECKSUM_ON_COPY           1

/* ---- TCP ------------------------------------------------------------------ */
#define TCP_MSS                         15640
#define LWIP_WND_SCALE                  1
#define TCP_RCV_SCALE                   6
/* Compile-time defaults of the run-time window and send buffer. */
#define TCP_WND                         747520
#define TCP_SND_BUF                     747520
/* Room for the send buffer in segments of the initial 536-byte MSS. */
#define TCP_SND_QUEUELEN                5579
/* The init check of this version predates window scaling: the low-water
 * mark must stay 4 * TCP_MSS below 65535. */
#define TCP_SNDLOWAT                    2974
#define TCP_OVERSIZE                    TCP_MSS
#define TCP_QUEUE_OOSEQ                 1
/* Out-of-order segments keep the frames they arrived in: a bounded number
 * per connection, so that tiny segments beyond a gap cannot pin a frame
 * per byte of the window. */
#define TCP_OOSEQ_MAX_PBUFS             64
#define LWIP_TCP_TIMESTAMPS             0
#define LWIP_TCP_SACK_OUT               0
#define TCP_LISTEN_BACKLOG              0
#define TCP_TMR_INTERVAL                250
#define TCP_MAXRTX                      12
#define TCP_SYNMAXRTX                   6
#define LWIP_TCP_KEEPALIVE              0
#define TCP_KEEPIDLE_DEFAULT            30000UL
#define TCP_KEEPINTVL_DEFAULT           10000UL
#define TCP_KEEPCNT_DEFAULT             2U
#define TCP_TTL                         64
#define UDP_TTL                         64
#define ICMP_TTL                        64
#define IP_DEFAULT_TTL                  64

/* ---- memory: the C allocator for the heap, static pools for the rest --- */
#define MEM_LIBC_MALLOC                 1
#define MEM_ALIGNMENT                   8
#define MEMP_MEM_MALLOC                 0
#define MEMP_OVERFLOW_CHECK             0
#define MEMP_SANITY_CHECK               0
#define MEMP_NUM_RAW_PCB                4
#define MEMP_NUM_UDP_PCB                4
#define MEMP_NUM_TCP_PCB                1024
#define MEMP_NUM_TCP_PCB_LISTEN         8
#define MEMP_NUM_TCP_SEG                16384
#define MEMP_NUM_REASSDATA              5
#define MEMP_NUM_FRAG_PBUF              15
#define MEMP_NUM_ND6_QUEUE              20
#define MEMP_NUM_PBUF                   16
/* Compile-time maximum; the capacity in force is set at run time. */
#define PBUF_POOL_SIZE                  512
#define PBUF_POOL_BUFSIZE               15720

/* The engine's C++ sources include these headers beside the system's:
 * no htons and friends as macros. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

/* ---- statistics and diagnostics ------------------------------------------ */
#define LWIP_STATS                      0
#define MEMP_STATS                      0
#define LWIP_DEBUG                      1
#define LWIP_DBG_MIN_LEVEL              LWIP_DBG_LEVEL_ALL
#define LWIP_DBG_TYPES_ON               LWIP_DBG_OFF

#endif /* QUARN_LWIPOPTS_H */
