// A Sudoku server for the outbound's tests, written from the protocol's
// description: the grid tables (Go's math/rand shuffle), the record layer,
// the KIP handshake with X25519, TCP and UDP relaying, the legacy mask
// request, and a pure or packed downlink. It prints "listening" when ready
// and one line per event ("hello", "tcp", "udp", "closed").
//
// Flags: -listen, -key (the canonical key text), -table-type, -tables (a
// comma-separated list of custom patterns), -aead, -packed, -silent (never
// answer a hello), -ws (serve the WebSocket mask on /ws, under -path-root,
// checking its authentication token), -bad-udp (put a frame with address
// length 0 and one with a name address before every UDP reply), -mux-reset
// (answer every multiplexed open with a Reset), -split (serve the stream and
// poll masks: /session, /stream, /api/v1/upload), -refuse-stream (answer
// stream-mode sessions with 403), -tls-cert and -tls-key (the masks over
// TLS; each request logs whether its connection resumed a TLS session).
package main

import (
	"bufio"
	"crypto/aes"
	"crypto/cipher"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	mrand "math/rand"
	"net"
	"net/http"
	"os"
	"sort"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"golang.org/x/crypto/chacha20poly1305"
	"golang.org/x/crypto/curve25519"
)

var (
	listenAddr = flag.String("listen", "127.0.0.1:0", "address")
	keyText    = flag.String("key", "", "canonical key")
	tableType  = flag.String("table-type", "prefer_entropy", "table type")
	tablesFlag = flag.String("tables", "", "custom patterns, comma separated")
	aeadName   = flag.String("aead", "chacha20-poly1305", "record protection")
	packed     = flag.Bool("packed", false, "packed downlink")
	silent     = flag.Bool("silent", false, "never answer")
	wsMode     = flag.Bool("ws", false, "WebSocket mask")
	pathRoot   = flag.String("path-root", "", "mask path root")
	badUDP     = flag.Bool("bad-udp", false, "refusable frames before UDP replies")
	muxReset   = flag.Bool("mux-reset", false, "answer every multiplexed open with a Reset")
	splitMode  = flag.Bool("split", false, "stream and poll masks")
	noStream   = flag.Bool("refuse-stream", false, "answer stream-mode sessions with 403")
	tlsCert    = flag.String("tls-cert", "", "serve the masks over TLS with this chain")
	tlsKey     = flag.String("tls-key", "", "the chain's key")
)

// A connection the protocol runs on: TCP, or a WebSocket.
type stream interface {
	io.ReadWriteCloser
	CloseWrite() error
}

type wsStream struct {
	c   *websocket.Conn
	r   io.Reader
	wmu sync.Mutex
}

func (w *wsStream) Read(p []byte) (int, error) {
	for {
		if w.r == nil {
			typ, r, err := w.c.NextReader()
			if err != nil {
				return 0, io.EOF
			}
			if typ != websocket.BinaryMessage {
				return 0, errors.New("text message")
			}
			w.r = r
		}
		n, err := w.r.Read(p)
		if err == io.EOF {
			w.r = nil
			if n == 0 {
				continue
			}
			err = nil
		}
		return n, err
	}
}

func (w *wsStream) Write(p []byte) (int, error) {
	w.wmu.Lock()
	defer w.wmu.Unlock()
	if err := w.c.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (w *wsStream) CloseWrite() error {
	w.wmu.Lock()
	defer w.wmu.Unlock()
	return w.c.WriteMessage(websocket.CloseMessage, websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""))
}

func (w *wsStream) Close() error { return w.c.Close() }

// The mask's token: time (8 bytes) and the first 16 bytes of the HMAC.
func tokenValid(token, mode, method, path string) bool {
	raw, err := base64.RawURLEncoding.DecodeString(token)
	if err != nil || len(raw) != 24 {
		return false
	}
	t := int64(binary.BigEndian.Uint64(raw[:8]))
	if d := time.Now().Unix() - t; d > 60 || d < -60 {
		return false
	}
	k := sha256.Sum256([]byte("sudoku-httpmask-auth-v1:" + *keyText))
	m := hmac.New(sha256.New, k[:])
	m.Write([]byte(mode + "\x00" + method + "\x00" + path + "\x00"))
	m.Write(raw[:8])
	return hmac.Equal(m.Sum(nil)[:16], raw[8:])
}

func logf(format string, args ...interface{}) {
	fmt.Fprintf(os.Stdout, format+"\n", args...)
}

// ---- grids and tables ----

var grids [][16]byte

func genGrids() {
	var g [16]byte
	var rec func(cell int)
	rec = func(cell int) {
		if cell == 16 {
			grids = append(grids, g)
			return
		}
		r, c := cell/4, cell%4
		for v := byte(1); v <= 4; v++ {
			ok := true
			for i := 0; i < 4; i++ {
				if g[r*4+i] == v || g[i*4+c] == v {
					ok = false
				}
			}
			br, bc := r/2*2, c/2*2
			for dr := 0; dr < 2; dr++ {
				for dc := 0; dc < 2; dc++ {
					if g[(br+dr)*4+bc+dc] == v {
						ok = false
					}
				}
			}
			if ok {
				g[cell] = v
				rec(cell + 1)
				g[cell] = 0
			}
		}
	}
	rec(0)
}

type table struct {
	enc    [64]byte
	isHint [256]bool
	dec    [256]byte
	pool   []byte
	marker byte
	tuples [256][]uint32
	rev    map[uint32]byte
}

func sortedKey(h [4]byte) uint32 {
	s := h[:]
	sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
	return uint32(s[0])<<24 | uint32(s[1])<<16 | uint32(s[2])<<8 | uint32(s[3])
}

func newTable(key, direction, pattern string) (*table, error) {
	t := &table{rev: map[uint32]byte{}}
	switch {
	case direction == "ascii":
		for s := 0; s < 64; s++ {
			t.enc[s] = byte(0x40 + s)
		}
		t.enc[63] = 0x0A
		for b := 0; b < 256; b++ {
			if b&0x40 != 0 {
				t.isHint[b] = true
				t.dec[b] = byte(b & 0x3F)
			}
		}
		t.isHint[0x0A] = true
		t.dec[0x0A] = 63
		for b := 0x20; b < 0x40; b++ {
			t.pool = append(t.pool, byte(b))
		}
		t.marker = 0x3F
	case pattern == "":
		for s := 0; s < 64; s++ {
			t.enc[s] = byte((s/16)*32 + s%16)
		}
		for b := 0; b < 256; b++ {
			if b&0x90 == 0 {
				t.isHint[b] = true
				t.dec[b] = byte(((b>>5)&3)*16 + b&15)
			}
		}
		for i := 0; i < 8; i++ {
			t.pool = append(t.pool, byte(0x80+i), byte(0x10+i))
		}
		t.marker = 0x80
	default:
		p := strings.ReplaceAll(strings.ToLower(strings.TrimSpace(pattern)), " ", "")
		if len(p) != 8 {
			return nil, errors.New("bad pattern")
		}
		var xs, ps, vs []byte
		for i := 0; i < 8; i++ {
			bit := byte(1) << (7 - i)
			switch p[i] {
			case 'x':
				xs = append(xs, bit)
			case 'p':
				ps = append(ps, bit)
			case 'v':
				vs = append(vs, bit)
			default:
				return nil, errors.New("bad symbol")
			}
		}
		if len(xs) != 2 || len(ps) != 2 || len(vs) != 4 {
			return nil, errors.New("bad counts")
		}
		for s := 0; s < 64; s++ {
			b := xs[0] | xs[1]
			if (s>>4)&2 != 0 {
				b |= ps[0]
			}
			if (s>>4)&1 != 0 {
				b |= ps[1]
			}
			for i := 0; i < 4; i++ {
				if s&(8>>i) != 0 {
					b |= vs[i]
				}
			}
			t.enc[s] = b
			t.isHint[b] = true
			t.dec[b] = byte(s)
		}
		seen := map[byte]bool{}
		for b := 0; b < 256; b++ {
			x0, x1 := byte(b)&xs[0] != 0, byte(b)&xs[1] != 0
			n := 0
			for k := 0; k < 8; k++ {
				if b&(1<<k) != 0 {
					n++
				}
			}
			if x0 != x1 && n >= 5 && !seen[byte(b)] {
				seen[byte(b)] = true
				t.pool = append(t.pool, byte(b))
			}
		}
		sort.Slice(t.pool, func(i, j int) bool { return t.pool[i] < t.pool[j] })
		t.marker = t.pool[0]
	}
	d := sha256.Sum256([]byte(key))
	seed := int64(binary.BigEndian.Uint64(d[:8]))
	shuffled := make([][16]byte, len(grids))
	copy(shuffled, grids)
	r := mrand.New(mrand.NewSource(seed))
	r.Shuffle(len(shuffled), func(i, j int) { shuffled[i], shuffled[j] = shuffled[j], shuffled[i] })
	for b := 0; b < 256; b++ {
		g := shuffled[b]
		for c0 := 0; c0 < 13; c0++ {
			for c1 := c0 + 1; c1 < 14; c1++ {
				for c2 := c1 + 1; c2 < 15; c2++ {
					for c3 := c2 + 1; c3 < 16; c3++ {
						cells := [4]int{c0, c1, c2, c3}
						matches := 0
						for _, o := range grids {
							if o[c0] == g[c0] && o[c1] == g[c1] && o[c2] == g[c2] && o[c3] == g[c3] {
								matches++
								if matches > 1 {
									break
								}
							}
						}
						if matches != 1 {
							continue
						}
						var h [4]byte
						var tuple uint32
						for k, c := range cells {
							h[k] = t.enc[int(g[c]-1)*16+c]
							tuple |= uint32(h[k]) << (8 * k)
						}
						t.tuples[b] = append(t.tuples[b], tuple)
						t.rev[sortedKey(h)] = byte(b)
					}
				}
			}
		}
	}
	return t, nil
}

type pair struct {
	up, down *table
	hint     uint32
}

func buildPairs(key string) []*pair {
	patterns := []string{""}
	if *tablesFlag != "" {
		patterns = strings.Split(*tablesFlag, ",")
	}
	var out []*pair
	for _, p := range patterns {
		tt := strings.ToLower(strings.TrimSpace(*tableType))
		name, upDir, downDir := "prefer_entropy", "entropy", "entropy"
		switch tt {
		case "prefer_ascii", "ascii":
			name, upDir, downDir = "prefer_ascii", "ascii", "ascii"
		case "up_ascii_down_entropy":
			name, upDir, downDir = tt, "ascii", "entropy"
		case "up_entropy_down_ascii":
			name, upDir, downDir = tt, "entropy", "ascii"
		}
		pat := func(dir string) string {
			if dir == "ascii" {
				return ""
			}
			return p
		}
		up, err := newTable(key, upDir, pat(upDir))
		if err != nil {
			panic(err)
		}
		down, err := newTable(key, downDir, pat(downDir))
		if err != nil {
			panic(err)
		}
		h := sha256.New()
		h.Write([]byte("sudoku-table-hint\x00" + key + "\x00" + name + "\x00" +
			strings.ToLower(strings.TrimSpace(pat(upDir))) + "\x00" + strings.ToLower(strings.TrimSpace(pat(downDir)))))
		out = append(out, &pair{up, down, binary.BigEndian.Uint32(h.Sum(nil)[:4])})
	}
	return out
}

// ---- keys and records ----

func hmacSum(key, msg []byte) [32]byte {
	m := hmac.New(sha256.New, key)
	m.Write(msg)
	var out [32]byte
	copy(out[:], m.Sum(nil))
	return out
}

func expand(prk [32]byte, info string) [32]byte { return hmacSum(prk[:], append([]byte(info), 1)) }

func aeadFor(base [32]byte, epoch uint32) cipher.AEAD {
	msg := []byte("sudoku-record:" + *aeadName)
	msg = binary.BigEndian.AppendUint32(msg, epoch)
	k := hmacSum(base[:], msg)
	if *aeadName == "aes-128-gcm" {
		b, _ := aes.NewCipher(k[:16])
		g, _ := cipher.NewGCM(b)
		return g
	}
	a, _ := chacha20poly1305.New(k[:])
	return a
}

// The upstream: pure four-hint groups of the pair's up table, then records.
type decoder struct {
	t      *table
	group  []byte
	recbuf []byte
	base   [32]byte
	epoch  uint32
	next   uint64
	seen   bool
}

func (d *decoder) feed(raw []byte) error {
	for _, b := range raw {
		if !d.t.isHint[b] {
			continue
		}
		d.group = append(d.group, b)
		if len(d.group) == 4 {
			v, ok := d.t.rev[sortedKey([4]byte{d.group[0], d.group[1], d.group[2], d.group[3]})]
			d.group = d.group[:0]
			if !ok {
				return errors.New("bad hint group")
			}
			d.recbuf = append(d.recbuf, v)
		}
	}
	return nil
}

// One record's plaintext, or nil when more bytes are needed.
func (d *decoder) record() ([]byte, error) {
	if *aeadName == "none" {
		if len(d.recbuf) == 0 {
			return nil, nil
		}
		out := d.recbuf
		d.recbuf = nil
		return out, nil
	}
	if len(d.recbuf) < 2 {
		return nil, nil
	}
	l := int(binary.BigEndian.Uint16(d.recbuf))
	if l < 28 {
		return nil, errors.New("short record")
	}
	if len(d.recbuf) < 2+l {
		return nil, nil
	}
	rec := d.recbuf[2 : 2+l]
	epoch := binary.BigEndian.Uint32(rec[0:4])
	counter := binary.BigEndian.Uint64(rec[4:12])
	if d.seen && epoch == d.epoch && counter != d.next {
		return nil, errors.New("out-of-order record")
	}
	plain, err := aeadFor(d.base, epoch).Open(nil, rec[:12], rec[12:], rec[:12])
	if err != nil {
		return nil, errors.New("record authentication failed")
	}
	d.recbuf = append([]byte(nil), d.recbuf[2+l:]...)
	d.epoch, d.next, d.seen = epoch, counter+1, true
	return plain, nil
}

type sconn struct {
	raw     stream
	r       *bufio.Reader
	dec     *decoder
	plain   []byte
	down    *table
	wmu     sync.Mutex
	sendKey [32]byte
	epoch   uint32
	counter uint64
	rng     *mrand.Rand
}

func (c *sconn) Read(p []byte) (int, error) {
	buf := make([]byte, 32768)
	for len(c.plain) == 0 {
		rec, err := c.dec.record()
		if err != nil {
			return 0, err
		}
		if rec != nil {
			c.plain = rec
			continue
		}
		n, err := c.r.Read(buf)
		if n > 0 {
			if ferr := c.dec.feed(buf[:n]); ferr != nil {
				return 0, ferr
			}
		}
		if err != nil && n == 0 {
			return 0, err
		}
	}
	n := copy(p, c.plain)
	c.plain = c.plain[n:]
	return n, nil
}

func (c *sconn) hints(data []byte) []byte {
	t := c.down
	var out []byte
	// In a packed downlink the marker drops pending bits: it is no padding there.
	pad := func() {
		if c.rng.Intn(5) == 0 {
			b := t.pool[c.rng.Intn(len(t.pool))]
			if !*packed || b != t.marker {
				out = append(out, b)
			}
		}
	}
	if *packed {
		var bits uint32
		n := 0
		for _, b := range data {
			bits = bits<<8 | uint32(b)
			n += 8
			for n >= 6 {
				n -= 6
				pad()
				out = append(out, t.enc[(bits>>n)&63])
			}
			bits &= (1 << n) - 1
		}
		if n > 0 {
			out = append(out, t.enc[(bits<<(6-n))&63], t.marker)
		}
		return out
	}
	for _, b := range data {
		pad()
		tuple := t.tuples[b][c.rng.Intn(len(t.tuples[b]))]
		for _, k := range c.rng.Perm(4) {
			pad()
			out = append(out, byte(tuple>>(8*k)))
		}
	}
	return out
}

func (c *sconn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	total := 0
	for len(p) > 0 {
		n := len(p)
		if n > 65507 {
			n = 65507
		}
		var rec []byte
		if *aeadName == "none" {
			rec = p[:n]
		} else {
			hdr := make([]byte, 14)
			binary.BigEndian.PutUint16(hdr, uint16(n+28))
			binary.BigEndian.PutUint32(hdr[2:], c.epoch)
			binary.BigEndian.PutUint64(hdr[6:], c.counter)
			c.counter++
			rec = aeadFor(c.sendKey, c.epoch).Seal(hdr, hdr[2:14], p[:n], hdr[2:14])
		}
		if _, err := c.raw.Write(c.hints(rec)); err != nil {
			return total, err
		}
		total += n
		p = p[n:]
	}
	return total, nil
}

func readKip(c *sconn) (byte, []byte, error) {
	head := make([]byte, 6)
	if _, err := io.ReadFull(c, head); err != nil {
		return 0, nil, err
	}
	if string(head[:3]) != "kip" {
		return 0, nil, errors.New("bad magic")
	}
	payload := make([]byte, binary.BigEndian.Uint16(head[4:]))
	_, err := io.ReadFull(c, payload)
	return head[3], payload, err
}

func writeKip(c *sconn, typ byte, payload []byte) error {
	msg := append([]byte{'k', 'i', 'p', typ, byte(len(payload) >> 8), byte(len(payload))}, payload...)
	_, err := c.Write(msg)
	return err
}

func serve(raw stream, pairs []*pair) {
	defer raw.Close()
	r := bufio.NewReaderSize(raw, 65536)
	if head, err := r.Peek(5); err == nil && string(head) == "POST " {
		for {
			line, err := r.ReadString('\n')
			if err != nil {
				return
			}
			if line == "\r\n" {
				break
			}
		}
		logf("legacy mask")
	}
	psk := sha256.Sum256([]byte(*keyText))
	c2s, s2c := expand(psk, "sudoku-psk-c2s"), expand(psk, "sudoku-psk-s2c")
	// Which pair the client took shows when one of them opens its hello.
	decs := make([]*decoder, len(pairs))
	for i, p := range pairs {
		decs[i] = &decoder{t: p.up, base: c2s}
	}
	var chosen int = -1
	var hello []byte
	buf := make([]byte, 65536)
	for chosen < 0 {
		n, err := r.Read(buf)
		if err != nil {
			return
		}
		for i, d := range decs {
			if d == nil {
				continue
			}
			if d.feed(buf[:n]) != nil {
				decs[i] = nil
				continue
			}
			rec, rerr := d.record()
			if rerr != nil {
				decs[i] = nil
				continue
			}
			if rec != nil && len(rec) >= 6 && string(rec[:4]) == "kip\x01" {
				chosen, hello = i, rec
				break
			}
		}
	}
	if *silent {
		logf("silent")
		io.Copy(io.Discard, r)
		return
	}
	payload := hello[6:]
	logf("hello len=%d", len(payload))
	if len(payload) == 72 && binary.BigEndian.Uint32(payload[68:]) == pairs[chosen].hint {
		logf("hint ok")
	}
	if binary.BigEndian.Uint32(payload[64:68]) != 23 {
		logf("bad hello constant")
		return
	}
	nonce := payload[16:32]
	var priv [32]byte
	rand.Read(priv[:])
	pub, _ := curve25519.X25519(priv[:], curve25519.Basepoint)
	shared, err := curve25519.X25519(priv[:], payload[32:64])
	if err != nil {
		return
	}
	var e [4]byte
	rand.Read(e[:])
	c := &sconn{raw: raw, r: r, dec: decs[chosen], down: pairs[chosen].down, sendKey: s2c,
		epoch: binary.BigEndian.Uint32(e[:]) | 1, counter: 7, rng: mrand.New(mrand.NewSource(int64(e[0])))}
	if err := writeKip(c, 0x02, append(append(append([]byte{}, nonce...), pub...), 0, 0, 0, 0)); err != nil {
		return
	}
	salt := sha256.Sum256([]byte(*keyText))
	prk := hmacSum(salt[:], append(append([]byte{}, shared...), nonce...))
	c.dec.base = expand(prk, "sudoku-session-c2s")
	c.dec.seen = false
	c.sendKey = expand(prk, "sudoku-session-s2c")
	c.epoch++
	typ, addr, err := readKip(c)
	if err != nil {
		logf("kip error: %v", err)
		return
	}
	switch typ {
	case 0x10:
		relayTCP(c, addr)
	case 0x11:
		relayMux(c)
	case 0x12:
		relayUDP(c)
	default:
		logf("unsupported kip type %d", typ)
	}
}

func parseAddr(a []byte) (string, error) {
	switch {
	case len(a) == 7 && a[0] == 1:
		return net.JoinHostPort(net.IP(a[1:5]).String(), fmt.Sprint(binary.BigEndian.Uint16(a[5:]))), nil
	case len(a) == 19 && a[0] == 4:
		return net.JoinHostPort(net.IP(a[1:17]).String(), fmt.Sprint(binary.BigEndian.Uint16(a[17:]))), nil
	case len(a) >= 4 && a[0] == 3 && len(a) == int(a[1])+4:
		return net.JoinHostPort(string(a[2:2+a[1]]), fmt.Sprint(binary.BigEndian.Uint16(a[2+a[1]:]))), nil
	}
	return "", errors.New("bad address")
}

func relayTCP(c *sconn, addr []byte) {
	target, err := parseAddr(addr)
	if err != nil {
		logf("tcp bad address")
		return
	}
	logf("tcp %s", target)
	out, err := net.Dial("tcp", target)
	if err != nil {
		logf("tcp dial failed: %v", err)
		return
	}
	defer out.Close()
	done := make(chan struct{})
	go func() {
		io.Copy(c, out)
		c.raw.CloseWrite()
		close(done)
	}()
	io.Copy(out, c)
	out.(*net.TCPConn).CloseWrite()
	<-done
	logf("closed")
}

// Multiplexer frames: type, id, length (big-endian), payload.
func relayMux(c *sconn) {
	logf("mux session")
	var mu sync.Mutex
	targets := map[uint32]net.Conn{}
	send := func(typ byte, id uint32, p []byte) error {
		frame := make([]byte, 9, 9+len(p))
		frame[0] = typ
		binary.BigEndian.PutUint32(frame[1:], id)
		binary.BigEndian.PutUint32(frame[5:], uint32(len(p)))
		_, err := c.Write(append(frame, p...))
		return err
	}
	defer func() {
		mu.Lock()
		for _, t := range targets {
			t.Close()
		}
		mu.Unlock()
		logf("closed")
	}()
	head := make([]byte, 9)
	for {
		if _, err := io.ReadFull(c, head); err != nil {
			return
		}
		typ, id := head[0], binary.BigEndian.Uint32(head[1:])
		payload := make([]byte, binary.BigEndian.Uint32(head[5:]))
		if _, err := io.ReadFull(c, payload); err != nil {
			return
		}
		mu.Lock()
		t := targets[id]
		mu.Unlock()
		switch typ {
		case 1:
			target, err := parseAddr(payload)
			if err != nil {
				send(4, id, []byte("bad address"))
				continue
			}
			logf("mux open %d %s", id, target)
			if *muxReset {
				send(4, id, []byte(" going away \n"))
				continue
			}
			out, err := net.Dial("tcp", target)
			if err != nil {
				send(4, id, []byte("dial failed"))
				continue
			}
			mu.Lock()
			targets[id] = out
			mu.Unlock()
			go func() {
				buf := make([]byte, 32768)
				for {
					n, err := out.Read(buf)
					if n > 0 && send(2, id, buf[:n]) != nil {
						return
					}
					if err != nil {
						send(3, id, nil)
						return
					}
				}
			}()
		case 2:
			if t != nil {
				t.Write(payload)
			}
		case 3:
			if t != nil {
				t.(*net.TCPConn).CloseWrite()
				logf("mux close %d", id)
			}
		default:
			logf("mux unknown frame %d", typ)
			return
		}
	}
}

func relayUDP(c *sconn) {
	logf("udp")
	sock, err := net.ListenUDP("udp", nil)
	if err != nil {
		return
	}
	defer sock.Close()
	go func() {
		buf := make([]byte, 65536)
		for {
			n, from, err := sock.ReadFromUDP(buf)
			if err != nil {
				return
			}
			var a []byte
			if ip4 := from.IP.To4(); ip4 != nil {
				a = append([]byte{1}, ip4...)
			} else {
				a = append([]byte{4}, from.IP.To16()...)
			}
			a = binary.BigEndian.AppendUint16(a, uint16(from.Port))
			if *badUDP {
				junk := []byte{0, 0, 0, 4, 'j', 'u', 'n', 'k'}
				name := []byte{0, 10, 0, 3, 3, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 'x', 'y', 'z'}
				if _, err := c.Write(append(junk, name...)); err != nil {
					return
				}
			}
			frame := binary.BigEndian.AppendUint16(nil, uint16(len(a)))
			frame = binary.BigEndian.AppendUint16(frame, uint16(n))
			frame = append(append(frame, a...), buf[:n]...)
			if _, err := c.Write(frame); err != nil {
				return
			}
		}
	}()
	for {
		head := make([]byte, 4)
		if _, err := io.ReadFull(c, head); err != nil {
			logf("closed")
			return
		}
		a := make([]byte, binary.BigEndian.Uint16(head))
		p := make([]byte, binary.BigEndian.Uint16(head[2:]))
		if _, err := io.ReadFull(c, a); err != nil {
			return
		}
		if _, err := io.ReadFull(c, p); err != nil {
			return
		}
		target, err := parseAddr(a)
		if err != nil {
			logf("udp bad address")
			continue
		}
		ua, err := net.ResolveUDPAddr("udp", target)
		if err != nil {
			continue
		}
		sock.WriteToUDP(p, ua)
	}
}

// One split-mask session: uploads feed the protocol's reads, its writes
// wait for downloads. Writes wait while a MiB is pending.
type splitSession struct {
	upR    *io.PipeReader
	upW    *io.PipeWriter
	mu     sync.Mutex
	cond   *sync.Cond
	down   []byte
	ended  bool // the protocol side ended its writing
	served bool // a download delivered the end
}

func newSplitSession() *splitSession {
	s := &splitSession{}
	s.upR, s.upW = io.Pipe()
	s.cond = sync.NewCond(&s.mu)
	return s
}

func (s *splitSession) Read(p []byte) (int, error) { return s.upR.Read(p) }

func (s *splitSession) Write(p []byte) (int, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	for len(s.down) >= 1<<20 && !s.ended {
		s.cond.Wait()
	}
	if s.ended {
		return 0, errors.New("session ended")
	}
	s.down = append(s.down, p...)
	s.cond.Broadcast()
	return len(p), nil
}

func (s *splitSession) CloseWrite() error {
	s.mu.Lock()
	s.ended = true
	s.cond.Broadcast()
	s.mu.Unlock()
	return nil
}

func (s *splitSession) Close() error {
	s.CloseWrite()
	return s.upR.Close()
}

// Waits for pending bytes until `until`; takes them all. The end shows as
// done once everything was taken.
func (s *splitSession) take(until time.Time) (data []byte, done bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	for len(s.down) == 0 && !s.ended && time.Now().Before(until) {
		t := time.AfterFunc(time.Until(until), func() {
			s.mu.Lock()
			s.cond.Broadcast()
			s.mu.Unlock()
		})
		s.cond.Wait()
		t.Stop()
	}
	data, s.down = s.down, nil
	s.cond.Broadcast()
	return data, s.ended && len(data) == 0
}

var (
	sessionsMu sync.Mutex
	sessions   = map[string]*splitSession{}
)

// The mode of a split request, when its token fits the method and path.
func splitAuth(r *http.Request, path string) (string, bool) {
	mode := r.Header.Get("X-Sudoku-Tunnel")
	token := r.URL.Query().Get("auth")
	if (mode != "stream" && mode != "poll") || r.Header.Get("Authorization") != "Bearer "+token ||
		!tokenValid(token, mode, r.Method, path) {
		logf("auth refused")
		return "", false
	}
	return mode, true
}

func serveSplit(root string, pairs []*pair) {
	http.HandleFunc(root+"/session", func(w http.ResponseWriter, r *http.Request) {
		mode, ok := splitAuth(r, "/session")
		if !ok {
			w.WriteHeader(http.StatusForbidden)
			return
		}
		if mode == "stream" && *noStream {
			logf("stream refused")
			w.WriteHeader(http.StatusForbidden)
			return
		}
		var id [12]byte
		rand.Read(id[:])
		tok := base64.RawURLEncoding.EncodeToString(id[:])
		s := newSplitSession()
		sessionsMu.Lock()
		sessions[tok] = s
		sessionsMu.Unlock()
		logf("split session mode=%s host=%s", mode, r.Host)
		go serve(s, pairs)
		fmt.Fprintf(w, "session=1; token=%s; ttl=60", tok)
	})
	find := func(r *http.Request) *splitSession {
		sessionsMu.Lock()
		defer sessionsMu.Unlock()
		return sessions[r.URL.Query().Get("token")]
	}
	http.HandleFunc(root+"/stream", func(w http.ResponseWriter, r *http.Request) {
		mode, ok := splitAuth(r, "/stream")
		s := find(r)
		if !ok || s == nil {
			w.WriteHeader(http.StatusForbidden)
			return
		}
		s.mu.Lock()
		served := s.served
		s.mu.Unlock()
		if served {
			w.WriteHeader(http.StatusNotFound)
			return
		}
		flusher := w.(http.Flusher)
		w.WriteHeader(http.StatusOK)
		flusher.Flush()
		for {
			// Poll answers end after a short wait; stream answers last.
			until := time.Now().Add(300 * time.Millisecond)
			if mode == "stream" {
				until = time.Now().Add(time.Hour)
			}
			data, done := s.take(until)
			if done {
				s.mu.Lock()
				s.served = true
				s.mu.Unlock()
				logf("split downlink ended")
				return
			}
			if len(data) > 0 {
				if mode == "poll" {
					for len(data) > 0 {
						n := len(data)
						if n > 3000 {
							n = 3000
						}
						fmt.Fprintf(w, "%s\r\n", base64.StdEncoding.EncodeToString(data[:n]))
						data = data[n:]
					}
				} else if _, err := w.Write(data); err != nil {
					s.Close()
					return
				}
				flusher.Flush()
			}
			if mode == "poll" || r.Context().Err() != nil {
				return
			}
		}
	})
	http.HandleFunc(root+"/api/v1/upload", func(w http.ResponseWriter, r *http.Request) {
		mode, ok := splitAuth(r, "/api/v1/upload")
		s := find(r)
		if !ok || s == nil || r.Method != "POST" {
			w.WriteHeader(http.StatusForbidden)
			return
		}
		if r.URL.Query().Get("close") == "1" {
			logf("split close")
			s.upW.Close()
			return
		}
		body, err := io.ReadAll(r.Body)
		if err != nil {
			w.WriteHeader(http.StatusBadRequest)
			return
		}
		if mode == "poll" {
			for _, line := range strings.Split(string(body), "\n") {
				if line = strings.TrimSpace(line); line == "" {
					continue
				}
				raw, err := base64.StdEncoding.DecodeString(line)
				if err != nil {
					logf("bad poll upload")
					w.WriteHeader(http.StatusBadRequest)
					return
				}
				s.upW.Write(raw)
			}
		} else {
			s.upW.Write(body)
		}
	})
}

func main() {
	flag.Parse()
	genGrids()
	pairs := buildPairs(*keyText)
	ln, err := net.Listen("tcp", *listenAddr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	logf("listening %s", ln.Addr())
	if *wsMode || *splitMode {
		root := ""
		if *pathRoot != "" {
			root = "/" + *pathRoot
		}
		if *splitMode {
			serveSplit(root, pairs)
		}
		up := websocket.Upgrader{}
		http.HandleFunc(root+"/ws", func(w http.ResponseWriter, r *http.Request) {
			token := r.URL.Query().Get("auth")
			if r.Header.Get("X-Sudoku-Tunnel") != "ws" || r.Header.Get("Authorization") != "Bearer "+token ||
				!tokenValid(token, "ws", "GET", "/ws") {
				logf("auth refused")
				w.WriteHeader(http.StatusForbidden)
				return
			}
			c, err := up.Upgrade(w, r, nil)
			if err != nil {
				return
			}
			logf("ws host=%s", r.Host)
			serve(&wsStream{c: c}, pairs)
		})
		if *tlsCert != "" {
			// Each request says whether its connection resumed a TLS session.
			handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
				if r.TLS.DidResume {
					logf("tls resumed")
				} else {
					logf("tls full handshake")
				}
				http.DefaultServeMux.ServeHTTP(w, r)
			})
			(&http.Server{Handler: handler}).ServeTLS(ln, *tlsCert, *tlsKey)
		} else {
			http.Serve(ln, nil)
		}
		return
	}
	for {
		raw, err := ln.Accept()
		if err != nil {
			return
		}
		go serve(raw.(*net.TCPConn), pairs)
	}
}
