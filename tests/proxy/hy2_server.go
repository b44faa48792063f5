// A Hysteria2 server for the outbound's tests, on Debian's quic-go and its
// http3 package: the /auth request over HTTP/3 (status 233 with a
// configurable Hysteria-UDP field), TCP requests on bidirectional streams
// relayed to their targets, and UDP messages in datagrams relayed both ways
// with fragmenting and reassembly.
//
//	hy2_server -listen 127.0.0.1:PORT -cert CERT -key KEY -password PW
//	  [-udp VALUE | -no-udp-field] [-auth-delay-ms N] [-auth-never]
//	  [-fragment N] [-salamander PASSWORD] [-hop-ports N] [-no-datagrams]
//	  [-grow-udp N]
//
// -no-datagrams takes no QUIC datagrams while the auth answer still allows
// UDP. -grow-udp N appends N zero bytes to every UDP payload sent back.
// -salamander obfuscates every datagram (8-byte salt, then the datagram
// XORed with BLAKE2b-256(password || salt)). -hop-ports N listens on N
// consecutive free ports besides -listen (printed as "hop ports LO-HI")
// and answers each client from the port its latest datagram reached.
//
// Output, one line each: "listening ADDR" once ready, "handshake N" per
// accepted connection, "auth N ok|refused", "closed N: REASON" when a
// connection ends, "port P first datagram" when a port of a multi-port
// listener first receives, "tcp request ADDR" per TCP request, "stream
// ended before a request" for a stream finished without one. SIGTERM closes every connection with code 0 and reason
// "server restart" before the process exits.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/rand"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	mrand "math/rand"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
	"golang.org/x/crypto/blake2b"
)

var (
	password   = flag.String("password", "", "the password clients must send")
	udpField   = flag.String("udp", "true", "Hysteria-UDP value of the auth answer")
	noUdpField = flag.Bool("no-udp-field", false, "answer without Hysteria-UDP")
	authDelay  = flag.Int("auth-delay-ms", 0, "answer /auth this late")
	authNever  = flag.Bool("auth-never", false, "never answer /auth")
	fragment   = flag.Int("fragment", 1000, "largest UDP payload per datagram sent back")
	salamander = flag.String("salamander", "", "obfuscation password (empty: none)")
	hopPorts   = flag.Int("hop-ports", 0, "extra consecutive ports to listen on")
	noDatagram = flag.Bool("no-datagrams", false, "take no QUIC datagrams (the auth answer still allows UDP)")
	growUdp    = flag.Int("grow-udp", 0, "bytes added to every UDP payload sent back")
)

// ---- the datagram side: Salamander and several ports ----

type inPacket struct {
	b    []byte
	from *net.UDPAddr
	via  *net.UDPConn
}

// wrappedConn is the net.PacketConn quic-go runs on when obfuscating or
// listening on several ports.
type wrappedConn struct {
	socks   []*net.UDPConn
	in      chan inPacket
	mu      sync.Mutex
	lastVia map[string]*net.UDPConn
	seen    map[int]bool
	done    chan struct{}
	once    sync.Once
}

func salamanderKey(salt []byte) [32]byte {
	return blake2b.Sum256(append([]byte(*salamander), salt...))
}

func newWrappedConn(socks []*net.UDPConn) *wrappedConn {
	c := &wrappedConn{socks: socks, in: make(chan inPacket, 1024), lastVia: map[string]*net.UDPConn{},
		seen: map[int]bool{}, done: make(chan struct{})}
	for _, s := range socks {
		go func(s *net.UDPConn) {
			for {
				buf := make([]byte, 65536)
				n, from, err := s.ReadFromUDP(buf)
				if err != nil {
					return
				}
				select {
				case c.in <- inPacket{buf[:n], from, s}:
				case <-c.done:
					return
				}
			}
		}(s)
	}
	return c
}

func (c *wrappedConn) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		var pkt inPacket
		select {
		case pkt = <-c.in:
		case <-c.done:
			return 0, nil, net.ErrClosed
		}
		port := pkt.via.LocalAddr().(*net.UDPAddr).Port
		c.mu.Lock()
		c.lastVia[pkt.from.String()] = pkt.via
		first := len(c.socks) > 1 && !c.seen[port]
		c.seen[port] = true
		c.mu.Unlock()
		if first {
			say("port %d first datagram", port)
		}
		b := pkt.b
		if *salamander != "" {
			if len(b) <= 8 {
				continue
			}
			key := salamanderKey(b[:8])
			b = b[8:]
			for i := range b {
				b[i] ^= key[i%32]
			}
		}
		return copy(p, b), pkt.from, nil
	}
}

func (c *wrappedConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	c.mu.Lock()
	via := c.lastVia[addr.String()]
	c.mu.Unlock()
	if via == nil {
		via = c.socks[0]
	}
	out := p
	if *salamander != "" {
		out = make([]byte, len(p)+8)
		if _, err := rand.Read(out[:8]); err != nil {
			return 0, err
		}
		key := salamanderKey(out[:8])
		for i := range p {
			out[8+i] = p[i] ^ key[i%32]
		}
	}
	if _, err := via.WriteTo(out, addr); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wrappedConn) Close() error {
	c.once.Do(func() { close(c.done) })
	for _, s := range c.socks {
		s.Close()
	}
	return nil
}
func (c *wrappedConn) LocalAddr() net.Addr                { return c.socks[0].LocalAddr() }
func (c *wrappedConn) SetDeadline(t time.Time) error      { return nil }
func (c *wrappedConn) SetReadDeadline(t time.Time) error  { return nil }
func (c *wrappedConn) SetWriteDeadline(t time.Time) error { return nil }

// listenHopPorts binds n consecutive free ports on ip.
func listenHopPorts(ip net.IP, n int) ([]*net.UDPConn, int, error) {
	for attempt := 0; attempt < 200; attempt++ {
		base := 20000 + mrand.Intn(40000-n)
		var socks []*net.UDPConn
		for i := 0; i < n; i++ {
			s, err := net.ListenUDP("udp", &net.UDPAddr{IP: ip, Port: base + i})
			if err != nil {
				break
			}
			socks = append(socks, s)
		}
		if len(socks) == n {
			return socks, base, nil
		}
		for _, s := range socks {
			s.Close()
		}
	}
	return nil, 0, errors.New("no free port range")
}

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

type connState struct {
	id     int
	conn   quic.EarlyConnection
	mu     sync.Mutex
	authed bool
}

type server struct {
	mu     sync.Mutex
	conns  map[string]*connState
	all    []*connState
	nextID int
}

func (s *server) state(addr string) *connState {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.conns[addr]
}

// Wraps the QUIC listener to count connections and keep them.
type countingListener struct {
	quic.EarlyListener
	s *server
}

func (l countingListener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	conn, err := l.EarlyListener.Accept(ctx)
	if err != nil {
		return nil, err
	}
	l.s.mu.Lock()
	l.s.nextID++
	st := &connState{id: l.s.nextID, conn: conn}
	l.s.conns[conn.RemoteAddr().String()] = st
	l.s.all = append(l.s.all, st)
	l.s.mu.Unlock()
	say("handshake %d", st.id)
	go func() {
		<-conn.Context().Done()
		// A closed connection answers with the error it ended with.
		_, err := conn.OpenUniStream()
		say("closed %d: %v", st.id, err)
	}()
	return conn, nil
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address")
	certFile := flag.String("cert", "", "certificate (PEM)")
	keyFile := flag.String("key", "", "key (PEM)")
	flag.Parse()

	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "hy2_server:", err)
		os.Exit(1)
	}
	s := &server{conns: map[string]*connState{}}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h3"}}
	quicConf := &quic.Config{EnableDatagrams: !*noDatagram, MaxIdleTimeout: 30 * time.Second}
	var ln quic.EarlyListener
	if *salamander == "" && *hopPorts == 0 {
		ln, err = quic.ListenAddrEarly(*listen, tlsConf, quicConf)
	} else {
		ln, err = listenWrapped(*listen, tlsConf, quicConf)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "hy2_server:", err)
		os.Exit(1)
	}
	h3 := &http3.Server{
		Handler: http.HandlerFunc(s.auth),
		StreamHijacker: func(ft http3.FrameType, conn quic.Connection, stream quic.Stream, err error) (bool, error) {
			if err == io.EOF {
				say("stream ended before a request")
				return false, nil
			}
			if err != nil || ft != 0x401 {
				return false, nil
			}
			st := s.state(conn.RemoteAddr().String())
			if st == nil || !st.isAuthed() {
				conn.CloseWithError(0x101, "not authenticated")
				return true, nil
			}
			go relayTCP(stream)
			return true, nil
		},
	}
	signals := make(chan os.Signal, 1)
	signal.Notify(signals, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-signals
		s.mu.Lock()
		for _, st := range s.all {
			st.conn.CloseWithError(0, "server restart")
		}
		s.mu.Unlock()
		os.Exit(0)
	}()
	say("listening %s", ln.Addr())
	h3.ServeListener(countingListener{ln, s})
}

func listenWrapped(listen string, tlsConf *tls.Config, quicConf *quic.Config) (quic.EarlyListener, error) {
	addr, err := net.ResolveUDPAddr("udp", listen)
	if err != nil {
		return nil, err
	}
	main, err := net.ListenUDP("udp", addr)
	if err != nil {
		return nil, err
	}
	socks := []*net.UDPConn{main}
	if *hopPorts > 0 {
		extra, base, err := listenHopPorts(addr.IP, *hopPorts)
		if err != nil {
			return nil, err
		}
		socks = append(socks, extra...)
		say("hop ports %d-%d", base, base+*hopPorts-1)
	}
	return quic.ListenEarly(newWrappedConn(socks), tlsConf, quicConf)
}

func (st *connState) isAuthed() bool {
	st.mu.Lock()
	defer st.mu.Unlock()
	return st.authed
}

func (s *server) auth(w http.ResponseWriter, r *http.Request) {
	st := s.state(r.RemoteAddr)
	if st == nil || r.Method != http.MethodPost || r.URL.Path != "/auth" || r.Host != "hysteria" {
		w.WriteHeader(http.StatusNotFound)
		return
	}
	if *authNever {
		<-r.Context().Done()
		return
	}
	if *authDelay > 0 {
		time.Sleep(time.Duration(*authDelay) * time.Millisecond)
	}
	padding := r.Header.Get("Hysteria-Padding")
	if r.Header.Get("Hysteria-Auth") != *password || len(padding) < 256 || len(padding) > 2047 {
		say("auth %d refused", st.id)
		w.WriteHeader(http.StatusNotFound)
		return
	}
	st.mu.Lock()
	st.authed = true
	st.mu.Unlock()
	say("auth %d ok rx=%s", st.id, r.Header.Get("Hysteria-CC-RX"))
	if !*noUdpField {
		w.Header().Set("Hysteria-UDP", *udpField)
	}
	w.Header().Set("Hysteria-CC-RX", "auto")
	w.WriteHeader(233)
	if !*noDatagram {
		go serveUDP(st.conn)
	}
}

func readVarint(r io.ByteReader) (uint64, error) { return quicvarint.Read(r) }

type byteReader struct{ io.Reader }

func (b byteReader) ReadByte() (byte, error) {
	var one [1]byte
	_, err := io.ReadFull(b.Reader, one[:])
	return one[0], err
}

func tcpResponse(status byte, message string) []byte {
	var b bytes.Buffer
	b.WriteByte(status)
	quicvarint.Write(&b, uint64(len(message)))
	b.WriteString(message)
	quicvarint.Write(&b, 4)
	b.WriteString("pppp")
	return b.Bytes()
}

func relayTCP(stream quic.Stream) {
	r := byteReader{stream}
	n, err := readVarint(r)
	if err != nil || n == 0 || n > 2048 {
		stream.CancelRead(1)
		stream.CancelWrite(1)
		return
	}
	addr := make([]byte, n)
	if _, err := io.ReadFull(stream, addr); err != nil {
		return
	}
	pad, err := readVarint(r)
	if err != nil {
		return
	}
	if _, err := io.CopyN(io.Discard, stream, int64(pad)); err != nil {
		return
	}
	say("tcp request %s", addr)
	target, err := net.DialTimeout("tcp", string(addr), 5*time.Second)
	if err != nil {
		stream.Write(tcpResponse(1, err.Error()))
		stream.Close()
		return
	}
	stream.Write(tcpResponse(0, ""))
	done := make(chan struct{})
	go func() {
		io.Copy(target, stream)
		target.(*net.TCPConn).CloseWrite()
		close(done)
	}()
	io.Copy(stream, target)
	stream.Close()
	<-done
	target.Close()
}

// ---- UDP ----

type udpMessage struct {
	session uint32
	packet  uint16
	fragID  uint8
	fragCnt uint8
	address string
	payload []byte
}

func decodeUDP(b []byte) (udpMessage, error) {
	var m udpMessage
	if len(b) < 9 {
		return m, errors.New("short")
	}
	m.session = binary.BigEndian.Uint32(b)
	m.packet = binary.BigEndian.Uint16(b[4:])
	m.fragID = b[6]
	m.fragCnt = b[7]
	rd := strings.NewReader(string(b[8:]))
	n, err := quicvarint.Read(rd)
	if err != nil || n == 0 || n > 2048 || uint64(rd.Len()) < n {
		return m, errors.New("bad address length")
	}
	rest := b[len(b)-rd.Len():]
	m.address = string(rest[:n])
	m.payload = append([]byte(nil), rest[n:]...)
	return m, nil
}

func encodeUDP(m udpMessage) []byte {
	var head [8]byte
	binary.BigEndian.PutUint32(head[:], m.session)
	binary.BigEndian.PutUint16(head[4:], m.packet)
	head[6] = m.fragID
	head[7] = m.fragCnt
	var b bytes.Buffer
	b.Write(head[:])
	quicvarint.Write(&b, uint64(len(m.address)))
	b.WriteString(m.address)
	b.Write(m.payload)
	return b.Bytes()
}

type udpSession struct {
	sock    *net.UDPConn
	frags   map[uint16][][]byte
	counts  map[uint16]int
	nextPkt uint16
}

func serveUDP(conn quic.EarlyConnection) {
	sessions := map[uint32]*udpSession{}
	var sendMu sync.Mutex
	defer func() {
		for _, s := range sessions {
			s.sock.Close()
		}
	}()
	for {
		b, err := conn.ReceiveMessage()
		if err != nil {
			return
		}
		m, err := decodeUDP(b)
		if err != nil {
			continue
		}
		sess := sessions[m.session]
		if sess == nil {
			sock, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
			if err != nil {
				continue
			}
			sess = &udpSession{sock: sock, frags: map[uint16][][]byte{}, counts: map[uint16]int{}}
			sessions[m.session] = sess
			go udpBack(conn, &sendMu, m.session, sess)
		}
		payload := m.payload
		if m.fragCnt > 1 {
			parts := sess.frags[m.packet]
			if len(parts) != int(m.fragCnt) {
				parts = make([][]byte, m.fragCnt)
				sess.counts[m.packet] = 0
			}
			if int(m.fragID) >= len(parts) || parts[m.fragID] != nil {
				continue
			}
			parts[m.fragID] = m.payload
			sess.frags[m.packet] = parts
			sess.counts[m.packet]++
			if sess.counts[m.packet] < len(parts) {
				continue
			}
			delete(sess.frags, m.packet)
			delete(sess.counts, m.packet)
			payload = nil
			for _, p := range parts {
				payload = append(payload, p...)
			}
		}
		dst, err := net.ResolveUDPAddr("udp", m.address)
		if err != nil {
			continue
		}
		sess.sock.WriteToUDP(payload, dst)
	}
}

func udpBack(conn quic.EarlyConnection, sendMu *sync.Mutex, session uint32, sess *udpSession) {
	buf := make([]byte, 65536)
	for {
		n, from, err := sess.sock.ReadFromUDP(buf)
		if err != nil {
			return
		}
		payload := buf[:n]
		if *growUdp > 0 {
			payload = append(payload, make([]byte, *growUdp)...)
		}
		count := (len(payload) + *fragment - 1) / *fragment
		if count == 0 {
			count = 1
		}
		sendMu.Lock()
		pkt := sess.nextPkt
		sess.nextPkt++
		sendMu.Unlock()
		for i := 0; i < count; i++ {
			end := (i + 1) * *fragment
			if end > len(payload) {
				end = len(payload)
			}
			m := udpMessage{session: session, packet: pkt, fragID: uint8(i), fragCnt: uint8(count),
				address: from.String(), payload: payload[i**fragment : end]}
			if err := conn.SendMessage(encodeUDP(m)); err != nil {
				say("udp send: %v", err)
			}
		}
	}
}
