/* The C side of the layer's conformance test (see conformance.h). */
#include "tests/platform/cronet/conformance.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* ---- Dialer ---------------------------------------------------------- */

void cc_dialer_init(cc_dialer* d, const int* ports, int count) {
  memset(d, 0, sizeof *d);
  pthread_mutex_init(&d->mutex, NULL);
  for (int i = 0; i < count && i < 4; ++i) d->ports[i] = ports[i];
  d->port_count = count < 4 ? count : 4;
}

int cc_dialer_calls(cc_dialer* d) {
  pthread_mutex_lock(&d->mutex);
  const int n = d->calls;
  pthread_mutex_unlock(&d->mutex);
  return n;
}

typedef struct dial_job {
  int port;
  Cronet_DialCompleteFunc done;
  void* context;
} dial_job;

static void* dial_thread(void* arg) {
  dial_job* job = (dial_job*)arg;
  int result = -102;
  if (job->port != 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)job->port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0) {
      result = fd;
    } else if (fd >= 0) {
      close(fd);
    }
  }
  job->done(job->context, result);
  free(job);
  return NULL;
}

static void cc_tcp_dialer(void* dialer_context, const char* host, uint16_t port, Cronet_DialCompleteFunc done,
                          void* completion_context) {
  cc_dialer* d = (cc_dialer*)dialer_context;
  dial_job* job = (dial_job*)malloc(sizeof *job);
  pthread_mutex_lock(&d->mutex);
  const int index = d->calls < d->port_count ? d->calls : d->port_count - 1;
  job->port = d->ports[index];
  d->calls++;
  strncpy(d->last_host, host != NULL ? host : "(null)", sizeof d->last_host - 1);
  d->last_port = port;
  pthread_mutex_unlock(&d->mutex);
  job->done = done;
  job->context = completion_context;
  if (job->port == -1) {
    pthread_mutex_lock(&d->mutex);
    d->held_done = done;
    d->held_context = completion_context;
    pthread_mutex_unlock(&d->mutex);
    free(job);
    return;
  }
  pthread_t thread;
  if (pthread_create(&thread, NULL, dial_thread, job) != 0) {
    free(job);
    done(completion_context, -104);
    return;
  }
  pthread_detach(thread);
}

int cc_dialer_held(cc_dialer* d) {
  pthread_mutex_lock(&d->mutex);
  const int held = d->held_done != NULL;
  pthread_mutex_unlock(&d->mutex);
  return held;
}

typedef struct held_job {
  Cronet_DialCompleteFunc done;
  void* context;
  int result;
} held_job;

static void* held_thread(void* arg) {
  held_job* job = (held_job*)arg;
  job->done(job->context, job->result);
  return NULL;
}

void cc_dialer_complete_held(cc_dialer* d, int result) {
  pthread_mutex_lock(&d->mutex);
  held_job job = {d->held_done, d->held_context, result};
  d->held_done = NULL;
  d->held_context = NULL;
  pthread_mutex_unlock(&d->mutex);
  if (job.done == NULL) return;
  pthread_t thread;
  if (pthread_create(&thread, NULL, held_thread, &job) != 0) {
    held_thread(&job);
    return;
  }
  pthread_join(thread, NULL);
}

/* Synchronous, on the layer's network thread: a UDP socket connected to
 * 127.0.0.1 on the next of the ports (0 fails with -104). */
static int cc_udp_dialer(void* dialer_context, const char* host, uint16_t port, char* local_ip,
                         uint16_t* local_port) {
  cc_dialer* d = (cc_dialer*)dialer_context;
  pthread_mutex_lock(&d->mutex);
  const int index = d->udp_calls < d->port_count ? d->udp_calls : d->port_count - 1;
  const int target = d->ports[index];
  d->udp_calls++;
  strncpy(d->last_udp_host, host != NULL ? host : "(null)", sizeof d->last_udp_host - 1);
  d->last_udp_port = port;
  pthread_mutex_unlock(&d->mutex);
  if (target == 0 || local_ip == NULL || local_port == NULL) return -104;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -104;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)target);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct sockaddr_in local;
  socklen_t len = sizeof local;
  if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0 ||
      getsockname(fd, (struct sockaddr*)&local, &len) != 0 ||
      inet_ntop(AF_INET, &local.sin_addr, local_ip, 46) == NULL) {
    close(fd);
    return -104;
  }
  *local_port = ntohs(local.sin_port);
  return fd;
}

int cc_dialer_udp_calls(cc_dialer* d) {
  pthread_mutex_lock(&d->mutex);
  const int n = d->udp_calls;
  pthread_mutex_unlock(&d->mutex);
  return n;
}

Cronet_EnginePtr cc_engine_start(cc_dialer* d, const char* experimental) {
  Cronet_EnginePtr engine = Cronet_Engine_Create();
  Cronet_EngineParamsPtr params = Cronet_EngineParams_Create();
  if (engine == NULL || params == NULL) return NULL;
  Cronet_EngineParams_enable_check_result_set(params, false);
  Cronet_EngineParams_enable_http2_set(params, true);
  Cronet_EngineParams_enable_quic_set(params, true);
  Cronet_EngineParams_enable_brotli_set(params, false);
  Cronet_EngineParams_http_cache_mode_set(params, 0);
  Cronet_EngineParams_experimental_options_set(params, experimental);
  if (d != NULL) {
    Cronet_Engine_SetDialer(engine, cc_tcp_dialer, d);
    Cronet_Engine_SetUdpDialer(engine, cc_udp_dialer, d);
  }
  const Cronet_RESULT started = Cronet_Engine_StartWithParams(engine, params);
  Cronet_EngineParams_Destroy(params);
  if (started != Cronet_RESULT_SUCCESS) {
    Cronet_Engine_Destroy(engine);
    return NULL;
  }
  return engine;
}

/* ---- Streams --------------------------------------------------------- */

static cc_stream* state_of(bidirectional_stream* stream) {
  return stream == NULL ? NULL : (cc_stream*)stream->annotation;
}

/* Records `event` (with the mutex held by the caller). */
static void note(cc_stream* s, char event) {
  const pthread_t self = pthread_self();
  if (pthread_equal(self, s->test_thread)) s->wrong_thread = 1;
  if (!s->callback_thread_known) {
    s->callback_thread = self;
    s->callback_thread_known = 1;
  } else if (!pthread_equal(self, s->callback_thread)) {
    s->wrong_thread = 1;
  }
  if (s->event_count < (int)sizeof s->events - 1) s->events[s->event_count++] = event;
  pthread_cond_broadcast(&s->changed);
}

static void terminal(bidirectional_stream* stream, char event, int net_error) {
  cc_stream* s = state_of(stream);
  if (s == NULL) return;
  pthread_mutex_lock(&s->mutex);
  note(s, event);
  s->terminal_count++;
  s->net_error = net_error;
  const int destroy = s->destroy_in_terminal && !s->destroyed;
  if (destroy) s->destroyed = 1;
  pthread_mutex_unlock(&s->mutex);
  if (destroy) bidirectional_stream_destroy(stream);
}

static void on_ready(bidirectional_stream* stream) {
  cc_stream* s = state_of(stream);
  pthread_mutex_lock(&s->mutex);
  note(s, 'R');
  pthread_mutex_unlock(&s->mutex);
}

static void on_headers(bidirectional_stream* stream, const bidirectional_stream_header_array* headers,
                       const char* protocol) {
  cc_stream* s = state_of(stream);
  pthread_mutex_lock(&s->mutex);
  strncpy(s->protocol, protocol != NULL ? protocol : "", sizeof s->protocol - 1);
  for (size_t i = 0; headers != NULL && i < headers->count; ++i) {
    if (strcmp(headers->headers[i].key, ":status") == 0) {
      strncpy(s->status, headers->headers[i].value, sizeof s->status - 1);
    }
  }
  note(s, 'H');
  pthread_mutex_unlock(&s->mutex);
}

static void on_read(bidirectional_stream* stream, char* data, int bytes) {
  cc_stream* s = state_of(stream);
  pthread_mutex_lock(&s->mutex);
  if (bytes > 0 && s->data_len + bytes <= (int)sizeof s->data) {
    memcpy(s->data + s->data_len, data, (size_t)bytes);
    s->data_len += bytes;
  }
  note(s, bytes == 0 ? 'e' : 'r');
  pthread_mutex_unlock(&s->mutex);
}

static void on_write(bidirectional_stream* stream, const char* data) {
  (void)data;
  cc_stream* s = state_of(stream);
  pthread_mutex_lock(&s->mutex);
  note(s, 'w');
  pthread_mutex_unlock(&s->mutex);
}

static void on_trailers(bidirectional_stream* stream, const bidirectional_stream_header_array* trailers) {
  (void)trailers;
  cc_stream* s = state_of(stream);
  pthread_mutex_lock(&s->mutex);
  note(s, 'T');
  pthread_mutex_unlock(&s->mutex);
}

static void on_succeeded(bidirectional_stream* stream) { terminal(stream, 'S', 0); }
static void on_failed(bidirectional_stream* stream, int net_error) { terminal(stream, 'F', net_error); }
static void on_canceled(bidirectional_stream* stream) { terminal(stream, 'C', 0); }

static bidirectional_stream_callback kCallbacks = {on_ready,     on_headers,   on_read,    on_write,
                                                   on_trailers,  on_succeeded, on_failed,  on_canceled};

void cc_stream_init(cc_stream* s) {
  memset(s, 0, sizeof *s);
  pthread_mutex_init(&s->mutex, NULL);
  pthread_cond_init(&s->changed, NULL);
  s->test_thread = pthread_self();
}

int cc_stream_open(cc_stream* s, Cronet_EnginePtr engine, const char* url, const char* authority,
                   const char* isolation_key, int force_quic) {
  s->stream = bidirectional_stream_create(Cronet_Engine_GetStreamEngine(engine), s, &kCallbacks);
  if (s->stream == NULL) return -100;
  bidirectional_stream_header headers[5];
  size_t n = 0;
  headers[n].key = "-connect-authority";
  headers[n++].value = authority;
  headers[n].key = "proxy-authorization";
  headers[n++].value = "Basic dXNlcjpzZWNyZXQ=";
  headers[n].key = "padding";
  headers[n++].value = "!!!!!!!!!!!!!!!!~~~~~~~~~~~~~~";
  if (isolation_key != NULL) {
    headers[n].key = "-network-isolation-key";
    headers[n++].value = isolation_key;
  }
  if (force_quic) {
    headers[n].key = "-force-quic";
    headers[n++].value = "true";
  }
  const bidirectional_stream_header_array array = {n, n, headers};
  return bidirectional_stream_start(s->stream, url, 0, "CONNECT", &array, false);
}

int cc_count(cc_stream* s, char event) {
  pthread_mutex_lock(&s->mutex);
  int n = 0;
  for (int i = 0; i < s->event_count; ++i) n += s->events[i] == event;
  pthread_mutex_unlock(&s->mutex);
  return n;
}

int cc_wait(cc_stream* s, char event, int count, int ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&s->mutex);
  int seen = 0;
  while (1) {
    seen = 0;
    for (int i = 0; i < s->event_count; ++i) seen += s->events[i] == event;
    if (seen >= count) break;
    if (pthread_cond_timedwait(&s->changed, &s->mutex, &deadline) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&s->mutex);
  return seen >= count;
}

int cc_write(cc_stream* s, const char* data, int len, int end_of_stream) {
  return bidirectional_stream_write(s->stream, data, len, end_of_stream != 0);
}

int cc_read(cc_stream* s) { return bidirectional_stream_read(s->stream, s->read_buffer, (int)sizeof s->read_buffer); }

void cc_cancel(cc_stream* s) { bidirectional_stream_cancel(s->stream); }

void cc_stream_dispose(cc_stream* s) {
  pthread_mutex_lock(&s->mutex);
  const int destroy = s->stream != NULL && !s->destroyed;
  s->destroyed = 1;
  pthread_mutex_unlock(&s->mutex);
  if (destroy) bidirectional_stream_destroy(s->stream);
}

/* ---- Idle cleanup ---------------------------------------------------- */

typedef struct idle_wait {
  pthread_mutex_t mutex;
  pthread_cond_t done;
  int finished;
  int result;
} idle_wait;

static void on_idle_closed(void* context, int32_t result) {
  idle_wait* w = (idle_wait*)context;
  pthread_mutex_lock(&w->mutex);
  w->finished = 1;
  w->result = result;
  pthread_cond_broadcast(&w->done);
  pthread_mutex_unlock(&w->mutex);
}

int cc_close_idle(Cronet_EnginePtr engine, const char* url, int ms) {
  idle_wait* w = (idle_wait*)calloc(1, sizeof *w);
  pthread_mutex_init(&w->mutex, NULL);
  pthread_cond_init(&w->done, NULL);
  const int32_t posted = Cronet_Engine_CloseIdleSpdySessionsForUrlAsync(engine, url, on_idle_closed, w);
  if (posted != -1) {
    free(w);
    return posted;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000 + 1;
  pthread_mutex_lock(&w->mutex);
  while (!w->finished) {
    if (pthread_cond_timedwait(&w->done, &w->mutex, &deadline) == ETIMEDOUT) break;
  }
  const int finished = w->finished;
  const int result = w->result;
  pthread_mutex_unlock(&w->mutex);
  /* An unfinished request still owns `w`: leave it to its callback. */
  if (finished) free(w);
  return finished ? result : -10000;
}
