// A Naive server over HTTP/3 for the tests, on Debian's quic-go and its
// http3 package: CONNECT with Basic authentication, the padded framing of
// the first frames in both directions, plain TCP targets and UDP-over-TCP
// version 2 for the target "sp.v2.udp-over-tcp.arpa:0".
//
//	naive_h3_server -listen 127.0.0.1:PORT -cert CERT -key KEY
//	  -user USER -password PW [-count TEXT]
//
// -count is what "x-vt-padding-count" answers, sent as it is ("-", the
// default, leaves the header out); the padded-frame count both sides apply
// is that value when it is a number in 1..65535, else 8.
//
// Output, one line each: "listening ADDR" once ready, "handshake N" per
// accepted QUIC connection, "connect N TARGET" per CONNECT (N counts them),
// "refused STATUS" per refused request.
package main

import (
	"bufio"
	"context"
	"crypto/rand"
	"crypto/tls"
	"encoding/base64"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

const udpTarget = "sp.v2.udp-over-tcp.arpa:0"

var (
	listen   = flag.String("listen", "127.0.0.1:0", "UDP address to serve on")
	certFile = flag.String("cert", "", "certificate chain (PEM)")
	keyFile  = flag.String("key", "", "private key (PEM)")
	user     = flag.String("user", "user", "user name clients must send")
	password = flag.String("password", "secret", "password clients must send")
	count    = flag.String("count", "-", "the x-vt-padding-count answer (\"-\": none)")
)

var out = struct {
	sync.Mutex
	w *bufio.Writer
}{w: bufio.NewWriter(os.Stdout)}

func say(format string, args ...interface{}) {
	out.Lock()
	fmt.Fprintf(out.w, format+"\n", args...)
	out.w.Flush()
	out.Unlock()
}

// paddedFrames is the frame count of a "x-vt-padding-count" value: an
// optional plus sign and digits, 1..65535, every byte a tab or visible
// ASCII; anything else means 8.
func paddedFrames(value string, present bool) int {
	if !present {
		return 8
	}
	for i := 0; i < len(value); i++ {
		if c := value[i]; c != '\t' && (c < 0x20 || c > 0x7E) {
			return 8
		}
	}
	v := strings.TrimPrefix(value, "+")
	if v == "" {
		return 8
	}
	n := 0
	for i := 0; i < len(v); i++ {
		if v[i] < '0' || v[i] > '9' {
			return 8
		}
		n = n*10 + int(v[i]-'0')
		if n > 65535 {
			return 8
		}
	}
	if n == 0 {
		return 8
	}
	return n
}

// paddedReader undoes the framing of the first `frames` frames: a 2-byte
// payload length, a 1-byte padding length, the payload, the padding.
type paddedReader struct {
	r      *bufio.Reader
	frames int
	done   int
	left   int // payload bytes still to hand out in the current frame
	pad    int
}

func (p *paddedReader) Read(b []byte) (int, error) {
	for p.done < p.frames {
		if p.left > 0 {
			if len(b) > p.left {
				b = b[:p.left]
			}
			n, err := p.r.Read(b)
			p.left -= n
			if p.left == 0 {
				if _, derr := p.r.Discard(p.pad); derr != nil && err == nil {
					err = derr
				}
				p.done++
			}
			return n, err
		}
		var head [3]byte
		if _, err := io.ReadFull(p.r, head[:]); err != nil {
			return 0, err
		}
		p.left = int(binary.BigEndian.Uint16(head[:2]))
		p.pad = int(head[2])
		if p.left == 0 {
			if _, err := p.r.Discard(p.pad); err != nil {
				return 0, err
			}
			p.done++
		}
	}
	return p.r.Read(b)
}

// paddedWriter frames the first `frames` writes with random padding.
type paddedWriter struct {
	mu     sync.Mutex
	w      io.Writer
	frames int
	done   int
}

func (p *paddedWriter) Write(b []byte) (int, error) {
	p.mu.Lock()
	defer p.mu.Unlock()
	written := 0
	for len(b) > 0 && p.done < p.frames {
		piece := b
		if len(piece) > 65535 {
			piece = piece[:65535]
		}
		var r [1]byte
		rand.Read(r[:])
		pad := int(r[0])
		frame := make([]byte, 3+len(piece)+pad)
		binary.BigEndian.PutUint16(frame[:2], uint16(len(piece)))
		frame[2] = byte(pad)
		copy(frame[3:], piece)
		if _, err := p.w.Write(frame); err != nil {
			return written, err
		}
		p.done++
		written += len(piece)
		b = b[len(piece):]
	}
	if len(b) == 0 {
		return written, nil
	}
	n, err := p.w.Write(b)
	return written + n, err
}

// uotSession relays UDP-over-TCP version 2: a request header naming the
// destination (unused here: every frame carries its own address), then
// addressed frames both ways.
func uotSession(in io.Reader, reply io.Writer) {
	r := bufio.NewReader(in)
	var head [2]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return
	}
	rest := 18
	if head[1] == 0x01 {
		rest = 6
	}
	if _, err := r.Discard(rest); err != nil {
		return
	}
	sock, err := net.ListenUDP("udp", nil)
	if err != nil {
		return
	}
	defer sock.Close()
	go func() {
		buf := make([]byte, 65535)
		for {
			n, from, err := sock.ReadFromUDP(buf)
			if err != nil {
				return
			}
			frame := encodeUot(from, buf[:n])
			if _, err := reply.Write(frame); err != nil {
				return
			}
		}
	}()
	for {
		kind, err := r.ReadByte()
		if err != nil {
			return
		}
		alen := 4
		if kind == 1 {
			alen = 16
		} else if kind != 0 {
			return
		}
		addr := make([]byte, alen+4)
		if _, err := io.ReadFull(r, addr); err != nil {
			return
		}
		port := binary.BigEndian.Uint16(addr[alen:])
		length := binary.BigEndian.Uint16(addr[alen+2:])
		payload := make([]byte, length)
		if _, err := io.ReadFull(r, payload); err != nil {
			return
		}
		sock.WriteToUDP(payload, &net.UDPAddr{IP: net.IP(addr[:alen]), Port: int(port)})
	}
}

func encodeUot(from *net.UDPAddr, payload []byte) []byte {
	var frame []byte
	if ip4 := from.IP.To4(); ip4 != nil {
		frame = append([]byte{0}, ip4...)
	} else {
		frame = append([]byte{1}, from.IP.To16()...)
	}
	var tail [4]byte
	binary.BigEndian.PutUint16(tail[:2], uint16(from.Port))
	binary.BigEndian.PutUint16(tail[2:], uint16(len(payload)))
	frame = append(frame, tail[:]...)
	return append(frame, payload...)
}

type server struct {
	auth     string
	mu       sync.Mutex
	connects int
}

func (s *server) serveHTTP(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodConnect {
		say("refused 405")
		w.WriteHeader(http.StatusMethodNotAllowed)
		return
	}
	if r.Header.Get("Proxy-Authorization") != s.auth {
		say("refused 407")
		w.WriteHeader(http.StatusProxyAuthRequired)
		return
	}
	target := r.Host
	var conn net.Conn
	if target != udpTarget {
		var err error
		conn, err = net.DialTimeout("tcp", target, 5*time.Second)
		if err != nil {
			say("refused 502")
			w.WriteHeader(http.StatusBadGateway)
			return
		}
	}
	s.mu.Lock()
	s.connects++
	n := s.connects
	s.mu.Unlock()
	say("connect %d %s", n, target)
	frames := 8
	if *count != "-" {
		w.Header().Set("x-vt-padding-count", *count)
		frames = paddedFrames(*count, true)
	}
	w.WriteHeader(http.StatusOK)
	w.(http.Flusher).Flush()
	str := r.Body.(http3.HTTPStreamer).HTTPStream()
	reader := &paddedReader{r: bufio.NewReaderSize(str, 65536), frames: frames}
	writer := &paddedWriter{w: str, frames: frames}
	if conn == nil {
		uotSession(reader, writer)
		str.Close()
		return
	}
	done := make(chan struct{})
	go func() {
		// Client to target; the client's end of the body half-closes the
		// target connection.
		io.Copy(conn, reader)
		if tc, ok := conn.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		close(done)
	}()
	buf := make([]byte, 65536)
	for {
		n, err := conn.Read(buf)
		if n > 0 {
			if _, werr := writer.Write(buf[:n]); werr != nil {
				break
			}
		}
		if err != nil {
			break
		}
	}
	// The target has ended: so does the response body.
	str.Close()
	<-done
	conn.Close()
}

type countingListener struct {
	quic.EarlyListener
	mu sync.Mutex
	n  int
}

func (l *countingListener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	conn, err := l.EarlyListener.Accept(ctx)
	if err != nil {
		return nil, err
	}
	l.mu.Lock()
	l.n++
	id := l.n
	l.mu.Unlock()
	say("handshake %d", id)
	return conn, nil
}

func main() {
	flag.Parse()
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "naive_h3_server:", err)
		os.Exit(1)
	}
	s := &server{auth: "Basic " + base64.StdEncoding.EncodeToString([]byte(*user+":"+*password))}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h3"}}
	quicConf := &quic.Config{MaxIdleTimeout: 30 * time.Second, MaxIncomingStreams: 1000,
		MaxStreamReceiveWindow: 16 << 20, MaxConnectionReceiveWindow: 64 << 20}
	ln, err := quic.ListenAddrEarly(*listen, tlsConf, quicConf)
	if err != nil {
		fmt.Fprintln(os.Stderr, "naive_h3_server:", err)
		os.Exit(1)
	}
	h3 := &http3.Server{Handler: http.HandlerFunc(s.serveHTTP)}
	say("listening %s", ln.Addr())
	err = h3.ServeListener(&countingListener{EarlyListener: ln})
	if err != nil && !errors.Is(err, net.ErrClosed) {
		fmt.Fprintln(os.Stderr, "naive_h3_server:", err)
		os.Exit(1)
	}
}
