/* The entry table of one lwIP build. Every build (shard) carries its own copy
 * in vt.c; the builds other than the first are renamed with a prefix, and so
 * are their tables. The engine reaches a build only through its table: a
 * direct call would bind to the first build whatever shard it means. */
#ifndef QUARN_LWIP_VT_H
#define QUARN_LWIP_VT_H

#include "lwip/ip_addr.h"
#include "lwip/memp.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The accessors the engine needs beside lwIP's own interface. */
void lwip_rs_configure_netif(netif_output_fn output_ip4, netif_output_ip6_fn output_ip6, u16_t mtu);
int lwip_rs_netif_input(struct pbuf *p);
int lwip_rs_retry_tcp_output(void);
void lwip_rs_set_tcp_tx_partial_checksum(int on);
void lwip_rs_tcp_endpoints(const struct tcp_pcb *pcb, ip_addr_t *remote_ip, u16_t *remote_port,
                           ip_addr_t *local_ip, u16_t *local_port);
void lwip_rs_tcp_apply_options(struct tcp_pcb *pcb, int keepalive);
u32_t lwip_rs_tcp_send_buffer(const struct tcp_pcb *pcb);
int lwip_rs_udp_sendto(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip, u16_t dst_port,
                       const ip_addr_t *src_ip, u16_t src_port);
void lwip_rs_udp_local_endpoint(const struct udp_pcb *pcb, ip_addr_t *local_ip, u16_t *local_port);

struct quarn_lwip_entries {
  void (*lwip_init)(void);
  void (*sys_check_timeouts)(void);
  void (*lwip_rs_configure_netif)(netif_output_fn, netif_output_ip6_fn, u16_t);
  int (*lwip_rs_netif_input)(struct pbuf *);
  int (*lwip_rs_retry_tcp_output)(void);
  void (*lwip_rs_set_tcp_tx_partial_checksum)(int);
  err_t (*tcp_set_wnd_runtime)(u32_t);
  err_t (*tcp_set_snd_buf_runtime)(u32_t);
  err_t (*memp_pbuf_pool_set_capacity)(u16_t);
  void (*memp_pbuf_pool_get_runtime_stats)(struct memp_pbuf_pool_stats *);
  struct pbuf *(*pbuf_alloced_custom)(pbuf_layer, u16_t, pbuf_type, struct pbuf_custom *, void *, u16_t);
  struct pbuf *(*pbuf_alloc_reference)(void *, u16_t, pbuf_type);
  u8_t (*pbuf_free)(struct pbuf *);
  void (*pbuf_ref)(struct pbuf *);
  u16_t (*pbuf_copy_partial)(const struct pbuf *, void *, u16_t, u16_t);
  struct tcp_pcb *(*tcp_new)(void);
  err_t (*tcp_bind)(struct tcp_pcb *, const ip_addr_t *, u16_t);
  struct tcp_pcb *(*tcp_listen_with_backlog_and_err)(struct tcp_pcb *, u8_t, err_t *);
  void (*tcp_arg)(struct tcp_pcb *, void *);
  void (*tcp_accept)(struct tcp_pcb *, tcp_accept_fn);
  void (*tcp_recv)(struct tcp_pcb *, tcp_recv_fn);
  void (*tcp_sent)(struct tcp_pcb *, tcp_sent_fn);
  void (*tcp_err)(struct tcp_pcb *, tcp_err_fn);
  void (*tcp_poll)(struct tcp_pcb *, tcp_poll_fn, u8_t);
  void (*tcp_recved)(struct tcp_pcb *, u16_t);
  err_t (*tcp_write)(struct tcp_pcb *, const void *, u16_t, u8_t);
  err_t (*tcp_output)(struct tcp_pcb *);
  err_t (*tcp_shutdown)(struct tcp_pcb *, int, int);
  err_t (*tcp_close)(struct tcp_pcb *);
  void (*tcp_abort)(struct tcp_pcb *);
  void (*lwip_rs_tcp_endpoints)(const struct tcp_pcb *, ip_addr_t *, u16_t *, ip_addr_t *, u16_t *);
  void (*lwip_rs_tcp_apply_options)(struct tcp_pcb *, int);
  u32_t (*lwip_rs_tcp_send_buffer)(const struct tcp_pcb *);
  struct udp_pcb *(*udp_new)(void);
  err_t (*udp_bind)(struct udp_pcb *, const ip_addr_t *, u16_t);
  void (*udp_recv)(struct udp_pcb *, udp_recv_fn, void *);
  void (*udp_remove)(struct udp_pcb *);
  int (*lwip_rs_udp_sendto)(struct udp_pcb *, struct pbuf *, const ip_addr_t *, u16_t, const ip_addr_t *, u16_t);
  void (*lwip_rs_udp_local_endpoint)(const struct udp_pcb *, ip_addr_t *, u16_t *);
};

/* This build's table (renamed with the build's prefix beyond the first). */
extern const struct quarn_lwip_entries quarn_lwip_vt;

#ifdef __cplusplus
}
#endif

#endif /* QUARN_LWIP_VT_H */
