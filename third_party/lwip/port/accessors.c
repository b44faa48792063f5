/* What the engine's binding needs of a build beyond lwIP's own interface:
 * wiring and feeding the one interface, control-block endpoints and options,
 * the send buffer, a retry of every connection's output, UDP from any source
 * and the partial-checksum switch. Called under the shard's lock like every
 * other entry. */
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "quarn_lwip_vt.h"

void
lwip_rs_configure_netif(netif_output_fn output_ip4, netif_output_ip6_fn output_ip6, u16_t mtu)
{
  LWIP_ASSERT("netif_list must be initialized", netif_list != NULL);
  netif_list->output = output_ip4;
  netif_list->output_ip6 = output_ip6;
  netif_list->mtu = mtu;
}

int
lwip_rs_netif_input(struct pbuf *p)
{
  struct netif *netif = netif_list;
  if ((netif == NULL) || (netif->input == NULL)) {
    return ERR_IF;
  }
  return netif->input(p, netif);
}

int
lwip_rs_retry_tcp_output(void)
{
  struct tcp_pcb *pcb;
  for (pcb = tcp_active_pcbs; pcb != NULL; pcb = pcb->next) {
    err_t err = tcp_output(pcb);
    if (err != ERR_OK) {
      return err;
    }
  }
  return ERR_OK;
}

void
lwip_rs_set_tcp_tx_partial_checksum(int on)
{
  quarn_tcp_tx_partial_chksum = (u8_t)(on != 0);
}

void
lwip_rs_tcp_endpoints(const struct tcp_pcb *pcb, ip_addr_t *remote_ip, u16_t *remote_port,
                      ip_addr_t *local_ip, u16_t *local_port)
{
  LWIP_ASSERT("tcp pcb must not be NULL", pcb != NULL);
  ip_addr_copy(*remote_ip, pcb->remote_ip);
  *remote_port = pcb->remote_port;
  ip_addr_copy(*local_ip, pcb->local_ip);
  *local_port = pcb->local_port;
}

void
lwip_rs_tcp_apply_options(struct tcp_pcb *pcb, int keepalive)
{
  LWIP_ASSERT("tcp pcb must not be NULL", pcb != NULL);
  tcp_nagle_disable(pcb);
  if (keepalive) {
    ip_set_option(pcb, SOF_KEEPALIVE);
  }
}

u32_t
lwip_rs_tcp_send_buffer(const struct tcp_pcb *pcb)
{
  LWIP_ASSERT("tcp pcb must not be NULL", pcb != NULL);
  return pcb->snd_buf;
}

void
lwip_rs_udp_local_endpoint(const struct udp_pcb *pcb, ip_addr_t *local_ip, u16_t *local_port)
{
  LWIP_ASSERT("udp pcb must not be NULL", pcb != NULL);
  ip_addr_copy(*local_ip, pcb->local_ip);
  *local_port = pcb->local_port;
}

int
lwip_rs_udp_sendto(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip, u16_t dst_port,
                   const ip_addr_t *src_ip, u16_t src_port)
{
  struct netif *netif;
  u16_t saved_port;
  err_t err;

  LWIP_ERROR("lwip_rs_udp_sendto: invalid pcb", pcb != NULL, return ERR_ARG);
  if ((dst_ip != NULL) && IP_IS_V6(dst_ip)) {
    netif = ip6_route(ip_2_ip6(src_ip), ip_2_ip6(dst_ip));
  } else {
    netif = ip4_route(ip_2_ip4(dst_ip));
  }
  if (netif == NULL) {
    return ERR_RTE;
  }
  /* The datagram leaves from the given source port: lend it to the block for
     this one send. */
  saved_port = pcb->local_port;
  pcb->local_port = src_port;
  err = udp_sendto_if_src(pcb, p, dst_ip, dst_port, netif, src_ip);
  pcb->local_port = saved_port;
  return err;
}
