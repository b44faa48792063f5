/* The Cronet C API as the Naive binding calls it, offered by our own network
 * layer (the Cronet kit does not exist for Linux). The layer carries
 * bidirectional streams over HTTP/2 (nghttp2) and, when a stream asks for
 * QUIC, over HTTP/3; it opens no socket and resolves no name of its own
 * when dialers are installed: every TCP connection comes from the TCP
 * dialer and every UDP socket from the UDP dialer.
 *
 * Threads. Each started engine has one network thread. Every callback of a
 * stream, every dialer call and every completion runs on that thread. The
 * functions below may be called from any thread; a stream's calls are
 * posted to the network thread, never run inline. A stream reports exactly
 * one terminal callback (succeeded, failed or canceled), after which no
 * callback of that stream runs; bidirectional_stream_destroy may be called
 * inside it. No C++ exception leaves this API.
 *
 * Request pseudo-headers (consumed by the layer, never sent):
 *   "-connect-authority"     the ":authority" of a CONNECT in place of the
 *                            URL's host and port;
 *   "-force-quic"            exactly "true" carries the stream over HTTP/3;
 *   "-network-isolation-key" a URL; streams with different keys never share
 *                            a connection. An invalid URL fails the start
 *                            with -1.
 */
#ifndef QUARN_PLATFORM_CRONET_CRONET_C_H
#define QUARN_PLATFORM_CRONET_CRONET_C_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results and net errors ------------------------------------------ */

typedef int32_t Cronet_RESULT;
#define Cronet_RESULT_SUCCESS 0
#define Cronet_RESULT_ILLEGAL_ARGUMENT (-100)
#define Cronet_RESULT_ILLEGAL_STATE_ENGINE_ALREADY_STARTED (-200)
#define Cronet_RESULT_ILLEGAL_STATE_ENGINE_NOT_STARTED (-203)

/* The net errors the layer reports and the binding reads. */
#define CRONET_NET_ERR_IO_PENDING (-1)
#define CRONET_NET_ERR_ABORTED (-3)
#define CRONET_NET_ERR_INVALID_ARGUMENT (-4)
#define CRONET_NET_ERR_TIMED_OUT (-7)
#define CRONET_NET_ERR_UNEXPECTED (-9)
#define CRONET_NET_ERR_CONNECTION_CLOSED (-100)
#define CRONET_NET_ERR_CONNECTION_RESET (-101)
#define CRONET_NET_ERR_CONNECTION_REFUSED (-102)
#define CRONET_NET_ERR_CONNECTION_ABORTED (-103)
#define CRONET_NET_ERR_CONNECTION_FAILED (-104)
#define CRONET_NET_ERR_NAME_NOT_RESOLVED (-105)
#define CRONET_NET_ERR_SSL_PROTOCOL_ERROR (-107)
#define CRONET_NET_ERR_ADDRESS_UNREACHABLE (-109)
#define CRONET_NET_ERR_CONNECTION_TIMED_OUT (-118)
#define CRONET_NET_ERR_ALPN_NEGOTIATION_FAILED (-122)
#define CRONET_NET_ERR_CERT_AUTHORITY_INVALID (-202)
#define CRONET_NET_ERR_HTTP2_PROTOCOL_ERROR (-337)
#define CRONET_NET_ERR_HTTP2_SERVER_REFUSED_STREAM (-351)
#define CRONET_NET_ERR_HTTP2_PING_FAILED (-352)
#define CRONET_NET_ERR_QUIC_PROTOCOL_ERROR (-356)

/* ---- Engine parameters ----------------------------------------------- */

typedef struct Cronet_EngineParams* Cronet_EngineParamsPtr;

Cronet_EngineParamsPtr Cronet_EngineParams_Create(void);
void Cronet_EngineParams_Destroy(Cronet_EngineParamsPtr params);
void Cronet_EngineParams_enable_check_result_set(Cronet_EngineParamsPtr params, bool enable);
void Cronet_EngineParams_enable_http2_set(Cronet_EngineParamsPtr params, bool enable);
void Cronet_EngineParams_enable_quic_set(Cronet_EngineParamsPtr params, bool enable);
void Cronet_EngineParams_enable_brotli_set(Cronet_EngineParamsPtr params, bool enable);
/* 0: no HTTP cache (the only mode the layer has). */
void Cronet_EngineParams_http_cache_mode_set(Cronet_EngineParamsPtr params, int32_t mode);
/* A JSON object. The layer reads:
 *   HTTP2Options.initial_window_size, HTTP2Options.session_max_recv_window_size,
 *   HostResolverRules.host_resolver_rules ("MAP <pattern> <address>", rules
 *     separated by commas; the pattern "*" matches every host),
 *   QUIC.initial_session_recv_window_size, QUIC.initial_stream_recv_window_size,
 *   SocketPoolOptions.max_sockets_per_group;
 * other keys are ignored. Text that is not a JSON object fails the start. */
void Cronet_EngineParams_experimental_options_set(Cronet_EngineParamsPtr params, const char* options);

/* ---- Engine ------------------------------------------------------------ */

typedef struct Cronet_Engine* Cronet_EnginePtr;
typedef struct stream_engine {
  void* obj;
  void* annotation;
} stream_engine;

Cronet_EnginePtr Cronet_Engine_Create(void);
/* Starts the network thread. */
Cronet_RESULT Cronet_Engine_StartWithParams(Cronet_EnginePtr engine, Cronet_EngineParamsPtr params);
/* The stream engine of a started engine, NULL otherwise. */
stream_engine* Cronet_Engine_GetStreamEngine(Cronet_EnginePtr engine);
/* The API level of this layer (not a browser network stack's version);
 * owned by the engine. */
const char* Cronet_Engine_GetVersionString(Cronet_EnginePtr engine);
/* Closes every connection and stops the network thread. Must not be called
 * on the network thread (ILLEGAL_STATE). */
Cronet_RESULT Cronet_Engine_Shutdown(Cronet_EnginePtr engine);
/* Frees the engine (shutting it down first when needed). */
void Cronet_Engine_Destroy(Cronet_EnginePtr engine);

/* ---- Dialers (before the start only) ----------------------------------- */

/* Completes one TCP dial with a connected socket descriptor (ownership
 * passes to the layer) or a negative net error; call it exactly once, from
 * any thread, at once or later. */
typedef void (*Cronet_DialCompleteFunc)(void* completion_context, int result);
typedef void (*Cronet_TcpDialerFunc)(void* dialer_context, const char* host, uint16_t port,
                                     Cronet_DialCompleteFunc complete, void* completion_context);
/* Returns a UDP socket descriptor connected to its destination (ownership
 * passes to the layer) or a negative net error, and writes the socket's
 * local address (NUL-terminated text, into 46 bytes) and port. */
typedef int (*Cronet_UdpDialerFunc)(void* dialer_context, const char* host, uint16_t port, char* local_ip,
                                    uint16_t* local_port);

/* Both abort the process when the engine has started. */
void Cronet_Engine_SetDialer(Cronet_EnginePtr engine, Cronet_TcpDialerFunc dialer, void* dialer_context);
void Cronet_Engine_SetUdpDialer(Cronet_EnginePtr engine, Cronet_UdpDialerFunc dialer, void* dialer_context);

/* ---- Closing connections ----------------------------------------------- */

/* Closes every session and socket of the engine; from another thread it
 * returns once they are closed, on the network thread at once. */
void Cronet_Engine_CloseAllConnections(Cronet_EnginePtr engine);

typedef void (*Cronet_IdleSessionsClosedFunc)(void* context, int32_t result);
/* Closes the HTTP/2 sessions of the URL's host and port (the scheme's
 * default port when none is given) that carry no stream. Returns -1 when
 * the request was posted (`done` then runs once on the network thread with
 * the number closed), -4 for a NULL or invalid URL or a NULL `done`, -9
 * when the engine is not running. */
int32_t Cronet_Engine_CloseIdleSpdySessionsForUrlAsync(Cronet_EnginePtr engine, const char* url,
                                                       Cronet_IdleSessionsClosedFunc done, void* context);

/* ---- Bidirectional streams --------------------------------------------- */

typedef struct bidirectional_stream {
  void* obj;
  void* annotation;
} bidirectional_stream;

typedef struct bidirectional_stream_header {
  const char* key;
  const char* value;
} bidirectional_stream_header;

typedef struct bidirectional_stream_header_array {
  size_t count;
  size_t capacity;
  bidirectional_stream_header* headers;
} bidirectional_stream_header_array;

/* In this order. The response headers start with ":status". */
typedef struct bidirectional_stream_callback {
  void (*on_stream_ready)(bidirectional_stream* stream);
  void (*on_response_headers_received)(bidirectional_stream* stream,
                                       const bidirectional_stream_header_array* headers,
                                       const char* negotiated_protocol);
  void (*on_read_completed)(bidirectional_stream* stream, char* data, int bytes_read);
  void (*on_write_completed)(bidirectional_stream* stream, const char* data);
  void (*on_response_trailers_received)(bidirectional_stream* stream,
                                        const bidirectional_stream_header_array* trailers);
  void (*on_succeded)(bidirectional_stream* stream);
  void (*on_failed)(bidirectional_stream* stream, int net_error);
  void (*on_canceled)(bidirectional_stream* stream);
} bidirectional_stream_callback;

/* NULL when the stream engine is NULL or not running. The callback table
 * must outlive the stream. */
bidirectional_stream* bidirectional_stream_create(stream_engine* engine, void* annotation,
                                                  bidirectional_stream_callback* callback);
/* Frees the stream; a live stream is cancelled first without a callback. */
int bidirectional_stream_destroy(bidirectional_stream* stream);
/* 0 when started; -1 for an invalid URL, method or isolation key or a
 * second start. The URL must be https with a host. */
int bidirectional_stream_start(bidirectional_stream* stream, const char* url, int priority, const char* method,
                               const bidirectional_stream_header_array* headers, bool end_of_stream);
/* 1 when a read was started (completion: on_read_completed with the byte
 * count, 0 at the end of the response body); 0 when the stream has no
 * response yet, has ended or already reads. */
int bidirectional_stream_read(bidirectional_stream* stream, char* buffer, int capacity);
/* 1 when the write was started (completion: on_write_completed); 0 when the
 * stream has no response yet, has ended its request body or has ended. With
 * `end_of_stream` the request body ends after these bytes (a half-close). */
int bidirectional_stream_write(bidirectional_stream* stream, const char* buffer, int count, bool end_of_stream);
/* Ends the stream; on_canceled follows unless a terminal callback ran. */
void bidirectional_stream_cancel(bidirectional_stream* stream);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_PLATFORM_CRONET_CRONET_C_H */
