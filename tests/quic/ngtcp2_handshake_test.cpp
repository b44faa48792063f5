// The engine's ngtcp2 build on its prefixed BoringSSL, both ends in memory:
// a client and a server connection complete the QUIC handshake by handing
// each other's packets over directly, carry data on a bidirectional stream
// and derive the same exporter value. Proves the static libraries, the
// crypto backend and the prefix fit together before any socket is involved.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/boring_cert.h"

namespace {

// ALPN wire format: a length byte, then the name. "quarn-test" has 10 characters, so the array
// holds 11 bytes. Changing the name means changing the leading 10 as well, or the list no longer
// parses.
constexpr std::uint8_t kAlpn[] = {10, 'q', 'u', 'a', 'r', 'n', '-', 't', 'e', 's', 't'};

// Taken from the steady clock because ngtcp2 expects timestamps that never go backwards. Both ends
// share it, so their timers agree.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// len must not exceed NGTCP2_MAX_CIDLEN (20), the size of the data array. The test passes 18, 17
// and 16, and ngtcp2 supplies the length for IDs it requests later.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  RAND_bytes(cid.data, len);
  return cid;
}

// Port and address are stored in network byte order. No socket is bound to them; they only give
// ngtcp2 a path to associate packets with.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// One end: its connection, TLS object and what arrived on its streams.
struct End {
  ngtcp2_conn* conn = nullptr;
  bssl::UniquePtr<SSL> ssl;
  ngtcp2_crypto_conn_ref ref{};
  std::string received;
  sockaddr_in local{}, remote{};

  // The destructor body runs before the members are destroyed, so the connection is deleted while
  // the SSL object and ref still exist.
  ~End() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
  }
  // The returned path points into this object's local and remote, so it is usable only while this
  // End lives.
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof(local)},
                       {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof(remote)},
                       nullptr};
  }
  // SSL callbacks reach the connection through app data, then ref, then this End. Since ref holds
  // this object's address, the End must stay where it is afterwards. conn is looked up at call
  // time, which allows attaching before the connection has been created.
  void attach(SSL_CTX* ctx) {
    ssl.reset(SSL_new(ctx));
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<End*>(r->user_data)->conn; };
    ref.user_data = this;
    SSL_set_app_data(ssl.get(), &ref);
  }
};

// Only the Initial key setup differs by role: the client derives its keys when it starts, the
// server once it sees the client's first packet. The remaining callbacks are common to both.
ngtcp2_callbacks callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { RAND_bytes(dest, len); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
    *cid = random_cid(len);
    RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  // The user pointer is the End given when the connection was created. Handing the consumed bytes
  // back to both the stream and connection windows keeps the sender from stalling once 1 MiB has
  // been received in total.
  cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                           std::size_t len, void* user, void*) {
    static_cast<End*>(user)->received.append(reinterpret_cast<const char*>(data), len);
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  };
  return cb;
}

// Both structs are reset first, so the same pair can be reused for the second connection without
// carrying over values from the first.
void defaults(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  ngtcp2_transport_params_default(&params);
  // These limits bind the peer: the server's value is what lets the client open its stream, and
  // the server's bidi_remote window covers the bytes sent on it.
  params.initial_max_streams_bidi = 4;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_bidi_remote = 1 << 20;
  params.initial_max_data = 1 << 20;
}

// Everything `from` has to send, as datagrams.
std::vector<std::vector<std::uint8_t>> drain(End& from, std::int64_t stream = -1, std::string* data = nullptr) {
  std::vector<std::vector<std::uint8_t>> out;
  for (;;) {
    std::vector<std::uint8_t> buf(1500);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize written;
    // Stream data is offered only while some is pending; after that, or without data, plain
    // packets flush handshake bytes and ACKs.
    if (data != nullptr && !data->empty()) {
      ngtcp2_vec vec{reinterpret_cast<std::uint8_t*>(data->data()), data->size()};
      ngtcp2_ssize consumed = -1;
      written = ngtcp2_conn_writev_stream(from.conn, &ps.path, nullptr, buf.data(), buf.size(), &consumed,
                                          NGTCP2_WRITE_STREAM_FLAG_NONE, stream, &vec, 1, now_ns());
      if (consumed > 0) data->erase(0, static_cast<std::size_t>(consumed));
    } else {
      written = ngtcp2_conn_write_pkt(from.conn, &ps.path, nullptr, buf.data(), buf.size(), now_ns());
    }
    EXPECT_GE(written, 0) << ngtcp2_strerror(static_cast<int>(written));
    // Zero means nothing may be sent now, either because nothing is queued or because congestion
    // control holds it back. An error also ends the loop, after the check above has recorded it.
    if (written <= 0) return out;
    buf.resize(static_cast<std::size_t>(written));
    out.push_back(std::move(buf));
  }
}

// Returns void because ASSERT_EQ needs that. A failure leaves only this function, so the caller
// carries on to its own checks.
void deliver(End& to, const std::vector<std::vector<std::uint8_t>>& packets) {
  ngtcp2_path path = to.path();
  for (const auto& p : packets) {
    int rv = ngtcp2_conn_read_pkt(to.conn, &path, nullptr, p.data(), p.size(), now_ns());
    ASSERT_EQ(rv, 0) << ngtcp2_strerror(rv);
  }
}

TEST(Ngtcp2Build, HandshakeStreamAndExporterInMemory) {
  auto [cert, key] = quarn::test_support::boring_self_signed("quic.test");
  bssl::UniquePtr<SSL_CTX> server_ctx(SSL_CTX_new(TLS_method()));
  ASSERT_EQ(ngtcp2_crypto_boringssl_configure_server_context(server_ctx.get()), 0);
  SSL_CTX_use_certificate(server_ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(server_ctx.get(), key.get());
  SSL_CTX_set_alpn_select_cb(
      server_ctx.get(),
      [](SSL*, const std::uint8_t** out, std::uint8_t* out_len, const std::uint8_t* in, unsigned in_len, void*) {
        // The server's list comes first, so its preference decides. Without a common protocol the
        // handshake ends with a fatal alert instead of continuing without ALPN.
        return SSL_select_next_proto(const_cast<std::uint8_t**>(out), out_len, kAlpn, sizeof(kAlpn), in, in_len) ==
                       OPENSSL_NPN_NEGOTIATED
                   ? SSL_TLSEXT_ERR_OK
                   : SSL_TLSEXT_ERR_ALERT_FATAL;
      },
      nullptr);
  // No verify mode is set, and the default for a client does not reject the self-signed
  // certificate.
  bssl::UniquePtr<SSL_CTX> client_ctx(SSL_CTX_new(TLS_method()));
  ASSERT_EQ(ngtcp2_crypto_boringssl_configure_client_context(client_ctx.get()), 0);

  End client, server;
  // The addresses mirror each other, so what one end sends from is what the other expects as
  // remote.
  client.local = server.remote = loopback(40001);
  client.remote = server.local = loopback(40002);
  client.attach(client_ctx.get());
  SSL_set_connect_state(client.ssl.get());
  SSL_set_alpn_protos(client.ssl.get(), kAlpn, sizeof(kAlpn));
  SSL_set_tlsext_host_name(client.ssl.get(), "quic.test");

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  defaults(settings, params);
  ngtcp2_cid dcid = random_cid(18), scid = random_cid(17);
  ngtcp2_path cpath = client.path();
  ngtcp2_callbacks ccb = callbacks(true);
  ASSERT_EQ(ngtcp2_conn_client_new(&client.conn, &dcid, &scid, &cpath, NGTCP2_PROTO_VER_V1, &ccb, &settings, &params,
                                   nullptr, &client),
            0);
  ngtcp2_conn_set_tls_native_handle(client.conn, client.ssl.get());

  // The client must speak first: the server connection is built from the header of this first
  // datagram.
  auto first = drain(client);
  ASSERT_FALSE(first.empty());
  ngtcp2_pkt_hd hd;
  ASSERT_EQ(ngtcp2_accept(&hd, first[0].data(), first[0].size()), 0);
  server.attach(server_ctx.get());
  SSL_set_accept_state(server.ssl.get());
  defaults(settings, params);
  // The server echoes this ID in its transport parameters, and the client fails the handshake if
  // it differs from the one it first chose.
  params.original_dcid = hd.dcid;
  ngtcp2_cid server_scid = random_cid(16);
  ngtcp2_path spath = server.path();
  ngtcp2_callbacks scb = callbacks(false);
  ASSERT_EQ(ngtcp2_conn_server_new(&server.conn, &hd.scid, &server_scid, &spath, hd.version, &scb, &settings, &params,
                                   nullptr, &server),
            0);
  ngtcp2_conn_set_tls_native_handle(server.conn, server.ssl.get());
  // ngtcp2_accept only parsed the header, so the same datagrams still have to be read by the new
  // connection.
  deliver(server, first);

  // The server goes first because it now holds the reply to the client's opening flight. The cap
  // of 10 rounds turns a stall into a failed assertion below rather than an endless loop.
  for (int round = 0; round < 10 && !(ngtcp2_conn_get_handshake_completed(client.conn) &&
                                      ngtcp2_conn_get_handshake_completed(server.conn));
       ++round) {
    deliver(client, drain(server));
    deliver(server, drain(client));
  }
  ASSERT_TRUE(ngtcp2_conn_get_handshake_completed(client.conn));
  ASSERT_TRUE(ngtcp2_conn_get_handshake_completed(server.conn));

  std::int64_t stream = -1;
  ASSERT_EQ(ngtcp2_conn_open_bidi_stream(client.conn, &stream, nullptr), 0);
  // 5000 bytes cannot fit in one 1500-byte buffer, so the payload spans at least four datagrams
  // and exercises reassembly.
  std::string payload(5000, 'q');
  std::string pending = payload;
  for (int round = 0; round < 10 && server.received.size() < payload.size(); ++round) {
    deliver(server, drain(client, stream, &pending));
    // Carries the server's ACKs back, which lets the client send more if its congestion window was
    // full.
    deliver(client, drain(server));
  }
  EXPECT_EQ(server.received, payload);

  std::array<std::uint8_t, 32> client_value{}, server_value{};
  const char label[] = "EXPORTER-quarn-test";
  // sizeof(label) - 1 leaves out the terminating NUL. Both ends must pass the same label and
  // context to get equal output.
  ASSERT_EQ(SSL_export_keying_material(client.ssl.get(), client_value.data(), client_value.size(), label,
                                       sizeof(label) - 1, nullptr, 0, 0),
            1);
  ASSERT_EQ(SSL_export_keying_material(server.ssl.get(), server_value.data(), server_value.size(), label,
                                       sizeof(label) - 1, nullptr, 0, 0),
            1);
  EXPECT_EQ(client_value, server_value);
  // Rules out a match between two arrays that were left zeroed.
  EXPECT_NE(client_value, decltype(client_value){});
}

TEST(Ngtcp2Build, ReportsTheFetchedVersion) {
  // Passing 0 sets no minimum version; a higher number than the library's own would yield null.
  const ngtcp2_info* info = ngtcp2_version(0);
  ASSERT_NE(info, nullptr);
  // An exact match, so moving to another ngtcp2 release requires updating this string.
  EXPECT_STREQ(info->version_str, "0.12.1");
}

}  // namespace
