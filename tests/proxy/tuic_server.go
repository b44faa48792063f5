// A TUIC server for the outbound's tests, on Debian's quic-go: versions 5
// (token = TLS exporter with the user id as label and the password as
// context, checked after the handshake) and 4 (BLAKE3 of the token). It
// relays Connect streams to TCP targets and Packet commands to UDP targets,
// answers UDP with Packet commands in datagrams or unidirectional streams
// (optionally cut into fragments, sent out of order with one duplicated),
// hands UDP-over-stream targets to a TCP relay, and prints one line per
// event for the tests to count:
//
//	listening ADDR | handshake N from ADDR | handshake N done 0rtt=BOOL |
//	auth ok | auth bad |
//	connect TARGET | heartbeat | dissociate ID | packet ASSOC
//
// A Connect to "close.invalid:1" closes the connection (application error 7);
// a UDP payload "burst N" is answered by N numbered packets; "stream N"
// (version 5, IPv4 target) by one unidirectional stream of exactly N bytes
// holding one Packet command from the target: its payload fills the frame,
// and beyond the largest payload (65,535 bytes) bytes follow it.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"lukechampine.com/blake3"
)

var (
	version   = flag.Int("version", 5, "protocol version (5 or 4)")
	uuidHex   = flag.String("uuid", "", "user id, 32 hex digits (version 5)")
	password  = flag.String("password", "", "password (version 5)")
	token     = flag.String("token", "", "token (version 4)")
	v4Reply   = flag.String("v4-reply", "04ff00", "version-4 connect reply as hex, or \"none\" to never answer")
	replyMode = flag.String("reply", "native", "UDP replies: native (datagrams), quic (streams) or mixed")
	replyFrag = flag.Int("reply-fragment", 1100, "cut UDP replies into fragments of this many payload bytes (0: whole)")
	shuffle   = flag.Bool("reply-shuffle", false, "send reply fragments last first, the first one twice")
	uotRelay  = flag.String("uot-relay", "", "TCP address that UDP-over-stream targets are relayed to")
	zeroRTT   = flag.Bool("zero-rtt", false, "accept 0-RTT data (tickets then allow early data)")

	outMu sync.Mutex
)

func say(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Printf(format+"\n", args...)
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address")
	certFile := flag.String("cert", "", "certificate (PEM)")
	keyFile := flag.String("key", "", "key (PEM)")
	alpn := flag.String("alpn", "h3", "ALPN protocol")
	flag.Parse()

	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "tuic_server:", err)
		os.Exit(1)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{*alpn}}
	quicConf := &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second}
	var accept func(context.Context) (quic.Connection, error)
	var addr net.Addr
	if *zeroRTT {
		ln, err := quic.ListenAddrEarly(*listen, tlsConf, quicConf)
		if err != nil {
			fmt.Fprintln(os.Stderr, "tuic_server:", err)
			os.Exit(1)
		}
		accept = func(ctx context.Context) (quic.Connection, error) { return ln.Accept(ctx) }
		addr = ln.Addr()
	} else {
		ln, err := quic.ListenAddr(*listen, tlsConf, quicConf)
		if err != nil {
			fmt.Fprintln(os.Stderr, "tuic_server:", err)
			os.Exit(1)
		}
		accept = func(ctx context.Context) (quic.Connection, error) { return ln.Accept(ctx) }
		addr = ln.Addr()
	}
	say("listening %s", addr)
	handshakes := 0
	for {
		conn, err := accept(context.Background())
		if err != nil {
			return
		}
		handshakes++
		say("handshake %d from %s", handshakes, conn.RemoteAddr())
		s := &session{conn: conn, authed: make(chan struct{}), assocs: map[uint32]*assoc{}, frags: map[[2]uint32]*fragSet{}}
		go func(n int) {
			s.handshakeDone()
			say("handshake %d done 0rtt=%v", n, conn.ConnectionState().TLS.Used0RTT)
		}(handshakes)
		go s.serve()
	}
}

type fragSet struct {
	slots [][]byte
	have  int
	addr  []byte
}

type assoc struct {
	id   uint32
	sock *net.UDPConn
}

type session struct {
	conn     quic.Connection
	authOnce sync.Once
	authed   chan struct{}
	mu       sync.Mutex
	assocs   map[uint32]*assoc
	frags    map[[2]uint32]*fragSet
	nextPkt  uint16
}

// handshakeDone waits until the handshake finished (an early connection is
// handed out before).
func (s *session) handshakeDone() {
	if ec, ok := s.conn.(quic.EarlyConnection); ok {
		<-ec.HandshakeComplete().Done()
	}
}

func (s *session) serve() {
	go s.uniStreams()
	go s.datagrams()
	for {
		st, err := s.conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go s.relay(st)
	}
}

func (s *session) waitAuth() bool {
	select {
	case <-s.authed:
		return true
	case <-s.conn.Context().Done():
		return false
	}
}

func (s *session) uniStreams() {
	for {
		st, err := s.conn.AcceptUniStream(context.Background())
		if err != nil {
			return
		}
		go func() {
			data, err := io.ReadAll(io.LimitReader(st, 70000))
			if err != nil || len(data) < 2 {
				return
			}
			s.command(data)
		}()
	}
}

func (s *session) datagrams() {
	for {
		msg, err := s.conn.ReceiveMessage()
		if err != nil {
			return
		}
		s.command(msg)
	}
}

func (s *session) command(data []byte) {
	if int(data[0]) != *version {
		say("bad version %d", data[0])
		return
	}
	switch data[1] {
	case 0x00:
		s.authenticate(data[2:])
	case 0x02:
		if s.waitAuth() {
			s.packet(data)
		}
	case 0x03:
		var id uint32
		if *version == 5 && len(data) == 4 {
			id = uint32(binary.BigEndian.Uint16(data[2:]))
		} else if *version == 4 && len(data) == 6 {
			id = binary.BigEndian.Uint32(data[2:])
		} else {
			say("bad dissociate")
			return
		}
		say("dissociate %d", id)
		s.mu.Lock()
		if a := s.assocs[id]; a != nil {
			a.sock.Close()
			delete(s.assocs, id)
		}
		s.mu.Unlock()
	case 0x04:
		say("heartbeat")
	default:
		say("bad command %d", data[1])
	}
}

func (s *session) authenticate(body []byte) {
	ok := false
	s.handshakeDone()
	if *version == 5 && len(body) == 48 {
		id, _ := hex.DecodeString(*uuidHex)
		state := s.conn.ConnectionState().TLS
		want, err := state.ExportKeyingMaterial(string(id), []byte(*password), 32)
		ok = err == nil && bytes.Equal(body[:16], id) && bytes.Equal(body[16:], want)
	} else if *version == 4 && len(body) == 32 {
		sum := blake3.Sum256([]byte(*token))
		ok = bytes.Equal(body, sum[:])
	}
	if !ok {
		say("auth bad")
		s.conn.CloseWithError(1, "authentication failed")
		return
	}
	say("auth ok")
	s.authOnce.Do(func() { close(s.authed) })
}

// readAddr decodes one address: its text for dialing, its encoding and the
// bytes that follow.
func readAddr(b []byte) (string, []byte, []byte, error) {
	if len(b) < 1 {
		return "", nil, nil, errors.New("short address")
	}
	switch b[0] {
	case 0xff:
		return "", b[:1], b[1:], nil
	case 0x00:
		if len(b) < 2 || len(b) < 4+int(b[1]) {
			return "", nil, nil, errors.New("short domain")
		}
		n := int(b[1])
		port := binary.BigEndian.Uint16(b[2+n:])
		return net.JoinHostPort(string(b[2:2+n]), strconv.Itoa(int(port))), b[:4+n], b[4+n:], nil
	case 0x01:
		if len(b) < 7 {
			return "", nil, nil, errors.New("short IPv4")
		}
		return net.JoinHostPort(net.IP(b[1:5]).String(), strconv.Itoa(int(binary.BigEndian.Uint16(b[5:])))), b[:7], b[7:], nil
	case 0x02:
		if len(b) < 19 {
			return "", nil, nil, errors.New("short IPv6")
		}
		return net.JoinHostPort(net.IP(b[1:17]).String(), strconv.Itoa(int(binary.BigEndian.Uint16(b[17:])))), b[:19], b[19:], nil
	}
	return "", nil, nil, fmt.Errorf("address type %d", b[0])
}

func encodeAddr(a *net.UDPAddr) []byte {
	if ip4 := a.IP.To4(); ip4 != nil {
		out := append([]byte{0x01}, ip4...)
		return binary.BigEndian.AppendUint16(out, uint16(a.Port))
	}
	out := append([]byte{0x02}, a.IP.To16()...)
	return binary.BigEndian.AppendUint16(out, uint16(a.Port))
}

// relay serves one Connect stream.
func (s *session) relay(st quic.Stream) {
	defer st.Close()
	head := make([]byte, 2)
	if _, err := io.ReadFull(st, head); err != nil || int(head[0]) != *version || head[1] != 0x01 {
		say("bad connect header")
		st.CancelRead(1)
		return
	}
	// The address: read the type, then the rest it needs.
	t := make([]byte, 1)
	if _, err := io.ReadFull(st, t); err != nil {
		return
	}
	var rest []byte
	switch t[0] {
	case 0x00:
		l := make([]byte, 1)
		if _, err := io.ReadFull(st, l); err != nil {
			return
		}
		rest = append(l, make([]byte, int(l[0])+2)...)
		if _, err := io.ReadFull(st, rest[1:]); err != nil {
			return
		}
	case 0x01:
		rest = make([]byte, 6)
	case 0x02:
		rest = make([]byte, 18)
	default:
		say("bad connect address")
		return
	}
	if t[0] != 0x00 {
		if _, err := io.ReadFull(st, rest); err != nil {
			return
		}
	}
	target, _, _, err := readAddr(append(t, rest...))
	if err != nil {
		say("bad connect address")
		return
	}
	if !s.waitAuth() {
		return
	}
	say("connect %s", target)
	if target == "close.invalid:1" {
		s.conn.CloseWithError(7, "closed on request")
		return
	}
	if *version == 4 {
		if *v4Reply == "none" {
			<-s.conn.Context().Done()
			return
		}
		reply, _ := hex.DecodeString(*v4Reply)
		st.Write(reply)
		if !bytes.Equal(reply, []byte{4, 0xff, 0}) {
			return
		}
	}
	host, _, _ := net.SplitHostPort(target)
	if host == "sp.udp-over-tcp.arpa" || host == "sp.v2.udp-over-tcp.arpa" {
		target = *uotRelay
	}
	out, err := net.Dial("tcp", target)
	if err != nil {
		say("dial %s failed: %v", target, err)
		st.CancelRead(2)
		return
	}
	defer out.Close()
	done := make(chan struct{})
	go func() {
		io.Copy(st, out)
		st.Close()
		close(done)
	}()
	io.Copy(out, st)
	out.(*net.TCPConn).CloseWrite()
	<-done
}

func (s *session) packet(f []byte) {
	var id uint32
	var pkt uint16
	var total, frag byte
	var size int
	var at int
	if *version == 5 {
		if len(f) < 11 {
			say("bad packet")
			return
		}
		id = uint32(binary.BigEndian.Uint16(f[2:]))
		pkt = binary.BigEndian.Uint16(f[4:])
		total, frag = f[6], f[7]
		size = int(binary.BigEndian.Uint16(f[8:]))
		at = 10
	} else {
		if len(f) < 9 {
			say("bad packet")
			return
		}
		id = binary.BigEndian.Uint32(f[2:])
		total, frag = 1, 0
		size = int(binary.BigEndian.Uint16(f[6:]))
		at = 8
	}
	_, addr, payload, err := readAddr(f[at:])
	if err != nil || len(payload) != size || frag >= total {
		say("bad packet")
		return
	}
	say("packet %d fragment %d/%d", id, frag, total)
	s.mu.Lock()
	if total > 1 {
		key := [2]uint32{id, uint32(pkt)}
		set := s.frags[key]
		if set == nil {
			set = &fragSet{slots: make([][]byte, total)}
			s.frags[key] = set
		}
		if set.slots[frag] == nil {
			set.have++
		}
		set.slots[frag] = append([]byte(nil), payload...)
		if addr[0] != 0xff {
			set.addr = append([]byte(nil), addr...)
		}
		if set.have < int(total) || set.addr == nil {
			s.mu.Unlock()
			return
		}
		delete(s.frags, key)
		addr = set.addr
		payload = bytes.Join(set.slots, nil)
	}
	a := s.assocs[id]
	if a == nil {
		sock, err := net.ListenUDP("udp", nil)
		if err != nil {
			s.mu.Unlock()
			return
		}
		a = &assoc{id: id, sock: sock}
		s.assocs[id] = a
		go s.replies(a)
	}
	s.mu.Unlock()
	target, _, _, _ := readAddr(addr)
	dst, err := net.ResolveUDPAddr("udp", target)
	if err == nil && bytes.HasPrefix(payload, []byte("burst ")) {
		// Answers with that many numbered packets from the target.
		n, _ := strconv.Atoi(string(payload[6:]))
		go s.burst(id, dst, n)
		return
	}
	if err == nil && bytes.HasPrefix(payload, []byte("stream ")) {
		n, _ := strconv.Atoi(string(payload[7:]))
		go s.longStream(id, dst, n)
		return
	}
	if err != nil {
		say("resolve %s failed", target)
		return
	}
	a.sock.WriteToUDP(payload, dst)
}

// replies sends what the target answers back as Packet commands.
func (s *session) replies(a *assoc) {
	buf := make([]byte, 65536)
	for {
		n, from, err := a.sock.ReadFromUDP(buf)
		if err != nil {
			return
		}
		s.mu.Lock()
		pkt := s.nextPkt
		s.nextPkt++
		s.mu.Unlock()
		for i, frame := range s.frames(a.id, pkt, from, buf[:n]) {
			s.send(frame, i)
		}
	}
}

func (s *session) frames(id uint32, pkt uint16, from *net.UDPAddr, payload []byte) [][]byte {
	addr := encodeAddr(from)
	if *version == 4 {
		f := []byte{4, 0x02}
		f = binary.BigEndian.AppendUint32(f, id)
		f = binary.BigEndian.AppendUint16(f, uint16(len(payload)))
		f = append(append(f, addr...), payload...)
		return [][]byte{f}
	}
	var pieces [][]byte
	if *replyFrag <= 0 || len(payload) <= *replyFrag {
		pieces = [][]byte{payload}
	} else {
		for off := 0; off < len(payload); off += *replyFrag {
			end := off + *replyFrag
			if end > len(payload) {
				end = len(payload)
			}
			pieces = append(pieces, payload[off:end])
		}
	}
	var out [][]byte
	for i, p := range pieces {
		f := []byte{5, 0x02}
		f = binary.BigEndian.AppendUint16(f, uint16(id))
		f = binary.BigEndian.AppendUint16(f, pkt)
		f = append(f, byte(len(pieces)), byte(i))
		f = binary.BigEndian.AppendUint16(f, uint16(len(p)))
		if i == 0 {
			f = append(f, addr...)
		} else {
			f = append(f, 0xff)
		}
		out = append(out, append(f, p...))
	}
	if *shuffle && len(out) > 1 {
		rev := make([][]byte, 0, len(out)+1)
		for i := len(out) - 1; i >= 0; i-- {
			rev = append(rev, out[i])
		}
		out = append(rev, out[0])
	}
	return out
}

func (s *session) burst(id uint32, from *net.UDPAddr, n int) {
	for i := 0; i < n; i++ {
		s.mu.Lock()
		pkt := s.nextPkt
		s.nextPkt++
		s.mu.Unlock()
		for j, frame := range s.frames(id, pkt, from, []byte(strconv.Itoa(i))) {
			s.send(frame, j)
		}
		if i%100 == 0 {
			say("burst progress %d", i)
		}
	}
	say("burst %d sent", n)
}

func (s *session) longStream(id uint32, from *net.UDPAddr, n int) {
	addr := encodeAddr(from)
	size := n - 10 - len(addr)
	if size > 65535 {
		size = 65535
	}
	f := []byte{5, 0x02}
	f = binary.BigEndian.AppendUint16(f, uint16(id))
	f = binary.BigEndian.AppendUint16(f, 0)
	f = append(f, 1, 0)
	f = binary.BigEndian.AppendUint16(f, uint16(size))
	f = append(f, addr...)
	f = append(f, bytes.Repeat([]byte{'x'}, size)...)
	f = append(f, bytes.Repeat([]byte{'y'}, n-len(f))...)
	st, err := s.conn.OpenUniStreamSync(context.Background())
	if err != nil {
		say("stream %d: %v", n, err)
		return
	}
	_, err = st.Write(f)
	st.Close()
	say("stream %d sent err=%v", len(f), err)
}

func (s *session) send(frame []byte, i int) {
	mode := *replyMode
	if mode == "mixed" {
		if i%2 == 0 {
			mode = "native"
		} else {
			mode = "quic"
		}
	}
	if mode == "native" {
		s.conn.SendMessage(frame)
		return
	}
	st, err := s.conn.OpenUniStreamSync(context.Background())
	if err != nil {
		return
	}
	st.Write(frame)
	st.Close()
}
