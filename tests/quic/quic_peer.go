// The QUIC peer of the QUIC layer's tests, on Debian's quic-go: echoes every
// bidirectional stream (until the client ends its side) and every datagram
// (one above 1,100 bytes by "got <length>"), and prints one line per
// handshake with the connection's exporter value and whether it took 0-RTT
// data:
//
//	quic_peer -listen 127.0.0.1:PORT -cert CERT -key KEY [-sink]
//	handshake <n> exporter <hex of 32 bytes, label "EXPORTER-quarn-test", empty context> 0rtt=<true|false>
//
// With -sink a bidirectional stream is read to its end instead and answered
// by the number of bytes it carried, in decimal (a bulk-upload target).
package main

import (
	"context"
	"crypto/tls"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"os"
	"sync"

	"github.com/lucas-clemente/quic-go"
)

var sink bool

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address")
	certFile := flag.String("cert", "", "certificate (PEM)")
	keyFile := flag.String("key", "", "key (PEM)")
	flag.BoolVar(&sink, "sink", false, "count streams instead of echoing them")
	flag.Parse()

	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic_peer:", err)
		os.Exit(1)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"quarn-test"}}
	quicConf := &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 0}
	// An early listener takes 0-RTT data from clients that resume a session.
	ln, err := quic.ListenAddrEarly(*listen, tlsConf, quicConf)
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic_peer:", err)
		os.Exit(1)
	}
	fmt.Printf("listening %s\n", ln.Addr())
	var mu sync.Mutex
	handshakes := 0
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go serve(conn)
		go func(conn quic.EarlyConnection) {
			select {
			case <-conn.HandshakeComplete().Done():
			case <-conn.Context().Done():
				// A client that closes right after its handshake may end the
				// connection before the handshake's completion is announced
				// (or both are ready and select picks either): the handshake
				// still counts when TLS completed it.
				if !conn.ConnectionState().TLS.HandshakeComplete {
					return
				}
			}
			state := conn.ConnectionState().TLS
			value, err := state.ExportKeyingMaterial("EXPORTER-quarn-test", nil, 32)
			mu.Lock()
			handshakes++
			if err != nil {
				fmt.Printf("handshake %d exporter-error %v\n", handshakes, err)
			} else {
				fmt.Printf("handshake %d exporter %s 0rtt=%v\n", handshakes, hex.EncodeToString(value), state.Used0RTT)
			}
			mu.Unlock()
		}(conn)
	}
}

func serve(conn quic.EarlyConnection) {
	go func() {
		for {
			msg, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			// quic-go sends datagrams only within its own current packet
			// size (it fails the connection with an internal error beyond
			// it): a large one is answered by its length instead.
			if len(msg) > 1100 {
				msg = []byte(fmt.Sprintf("got %d", len(msg)))
			}
			conn.SendMessage(msg)
		}
	}()
	for {
		stream, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go func() {
			if sink {
				n, _ := io.Copy(io.Discard, stream)
				fmt.Fprintf(stream, "%d", n)
			} else {
				io.Copy(stream, stream)
			}
			stream.Close()
		}()
	}
}
