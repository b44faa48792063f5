/* The C side of the layer's conformance test: a client of cronet_c.h that
 * records what the layer does (callback order and thread, dials). Only the
 * layer's header is used; cronet_layer_test.cpp drives it against real
 * peers and checks the records. */
#ifndef QUARN_TESTS_CRONET_CONFORMANCE_H
#define QUARN_TESTS_CRONET_CONFORMANCE_H

#include <pthread.h>

#include "platform/cronet/cronet_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The TCP dialer: each call is recorded and completed from a thread of its
 * own, connecting to 127.0.0.1 on the next of `ports` (a port 0 entry fails
 * that dial with -102; a port -1 entry keeps the dial's completion until
 * cc_dialer_complete_held; the last entry serves every later dial). The UDP
 * dialer takes the ports the same way, counting its own calls. */
typedef struct cc_dialer {
  pthread_mutex_t mutex;
  int ports[4];
  int port_count;
  int calls;
  char last_host[64];
  unsigned last_port;
  int udp_calls;
  char last_udp_host[64];
  unsigned last_udp_port;
  Cronet_DialCompleteFunc held_done;
  void* held_context;
} cc_dialer;

void cc_dialer_init(cc_dialer* d, const int* ports, int count);
int cc_dialer_calls(cc_dialer* d);
int cc_dialer_udp_calls(cc_dialer* d);
/* 1 while the dialer keeps a dial's completion. */
int cc_dialer_held(cc_dialer* d);
/* Completes the kept dial with `result` from a thread of its own, and
 * returns once that thread has ended. */
void cc_dialer_complete_held(cc_dialer* d, int result);

/* An engine with the dialer and `experimental` JSON options. NULL on a
 * failed start. */
Cronet_EnginePtr cc_engine_start(cc_dialer* d, const char* experimental);

/* The events of one stream, in order: 'R' ready, 'H' response headers, 'r'
 * read completed, 'w' write completed, 'T' trailers, 'S' succeeded, 'F'
 * failed, 'C' canceled. */
typedef struct cc_stream {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  bidirectional_stream* stream;
  char events[512];
  int event_count;
  int terminal_count;
  int net_error;
  char status[8];
  char protocol[16]; /* the negotiated protocol of the response */
  pthread_t test_thread;
  pthread_t callback_thread;
  int callback_thread_known;
  int wrong_thread;        /* a callback ran on a second thread or the test's */
  int destroy_in_terminal; /* destroy the stream inside its terminal callback */
  int destroyed;
  char data[65536];
  int data_len;
  char read_buffer[16384];
} cc_stream;

void cc_stream_init(cc_stream* s);
/* Creates and starts a CONNECT stream to `url` for `authority`, with a
 * "-network-isolation-key" of `isolation_key` (NULL: none) and a
 * proxy-authorization for user:secret. The start's result. */
int cc_stream_open(cc_stream* s, Cronet_EnginePtr engine, const char* url, const char* authority,
                   const char* isolation_key, int force_quic);
/* Waits up to `ms` for `count` events `event`; 1 when seen. */
int cc_wait(cc_stream* s, char event, int count, int ms);
int cc_count(cc_stream* s, char event);
int cc_write(cc_stream* s, const char* data, int len, int end_of_stream);
int cc_read(cc_stream* s);
void cc_cancel(cc_stream* s);
/* Destroys the stream unless a terminal callback did. */
void cc_stream_dispose(cc_stream* s);

/* Cronet_Engine_CloseIdleSpdySessionsForUrlAsync with a waiting callback:
 * the count, or the immediate result when the request was not posted. */
int cc_close_idle(Cronet_EnginePtr engine, const char* url, int ms);

#ifdef __cplusplus
}
#endif

#endif
