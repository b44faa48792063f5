// The gVisor peer of tun_bench: a tun2socks-style relay on the gVisor
// user-space netstack. It opens a TUN device, terminates every TCP flow the
// device brings with gVisor's TCP forwarder (SACK on, receive buffer
// moderation on, tuned buffer ranges) and relays each to its destination
// with net.Dial from its own namespace, the way users' TUN-to-proxy tools
// work. Built offline from Debian's golang-gvisor-gvisor-dev
// (GO111MODULE=off).
//
//	gvisor_relay -tun NAME [-mtu 1500] [-bind DEVICE]
//
// -bind binds the outbound sockets to DEVICE (SO_BINDTODEVICE), so that a
// relay whose namespace routes the destinations into its own TUN still
// dials them over DEVICE.
// It prints "gvisor_relay: ready" once the device is open and serves until
// SIGTERM or SIGINT.
package main

import (
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"strconv"
	"sync"
	"syscall"

	"gvisor.dev/gvisor/pkg/tcpip"
	"gvisor.dev/gvisor/pkg/tcpip/adapters/gonet"
	"gvisor.dev/gvisor/pkg/tcpip/header"
	"gvisor.dev/gvisor/pkg/tcpip/link/fdbased"
	"gvisor.dev/gvisor/pkg/tcpip/link/tun"
	"gvisor.dev/gvisor/pkg/tcpip/network/ipv4"
	"gvisor.dev/gvisor/pkg/tcpip/network/ipv6"
	"gvisor.dev/gvisor/pkg/tcpip/stack"
	"gvisor.dev/gvisor/pkg/tcpip/transport/tcp"
	"gvisor.dev/gvisor/pkg/waiter"
)

const nicID tcpip.NICID = 1

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "gvisor_relay: "+format+"\n", args...)
	os.Exit(1)
}

// relay copies both ways between the netstack flow and the outbound socket
// and closes each write side when its source ends.
func relay(in *gonet.TCPConn, out *net.TCPConn) {
	var wg sync.WaitGroup
	wg.Add(2)
	go func() {
		defer wg.Done()
		io.Copy(out, in)
		out.CloseWrite()
	}()
	go func() {
		defer wg.Done()
		io.Copy(in, out)
		in.CloseWrite()
	}()
	wg.Wait()
	in.Close()
	out.Close()
}

func main() {
	name := flag.String("tun", "", "TUN device to open (made if absent)")
	mtu := flag.Uint("mtu", 1500, "device MTU")
	bind := flag.String("bind", "", "device the outbound sockets are bound to")
	flag.Parse()
	if *name == "" {
		fail("-tun is required")
	}
	fd, err := tun.Open(*name)
	if err != nil {
		fail("cannot open TUN %s: %v", *name, err)
	}
	link, err := fdbased.New(&fdbased.Options{FDs: []int{fd}, MTU: uint32(*mtu)})
	if err != nil {
		fail("cannot attach the link endpoint: %v", err)
	}
	s := stack.New(stack.Options{
		NetworkProtocols:   []stack.NetworkProtocolFactory{ipv4.NewProtocol, ipv6.NewProtocol},
		TransportProtocols: []stack.TransportProtocolFactory{tcp.NewProtocol},
	})
	// The tuning users apply to such relays: SACK, receive buffer
	// moderation, and buffer ranges up to 4 MiB.
	sack := tcpip.TCPSACKEnabled(true)
	s.SetTransportProtocolOption(tcp.ProtocolNumber, &sack)
	moderate := tcpip.TCPModerateReceiveBufferOption(true)
	s.SetTransportProtocolOption(tcp.ProtocolNumber, &moderate)
	rcv := tcpip.TCPReceiveBufferSizeRangeOption{Min: 4 << 10, Default: 1 << 20, Max: 4 << 20}
	s.SetTransportProtocolOption(tcp.ProtocolNumber, &rcv)
	snd := tcpip.TCPSendBufferSizeRangeOption{Min: 4 << 10, Default: 1 << 20, Max: 4 << 20}
	s.SetTransportProtocolOption(tcp.ProtocolNumber, &snd)
	if e := s.CreateNIC(nicID, link); e != nil {
		fail("cannot create the NIC: %v", e)
	}
	// Every destination is ours: take packets to any address and answer
	// from it.
	s.SetPromiscuousMode(nicID, true)
	s.SetSpoofing(nicID, true)
	s.SetRouteTable([]tcpip.Route{
		{Destination: header.IPv4EmptySubnet, NIC: nicID},
		{Destination: header.IPv6EmptySubnet, NIC: nicID},
	})
	var dialer net.Dialer
	if *bind != "" {
		device := *bind
		dialer.Control = func(network, address string, c syscall.RawConn) error {
			var serr error
			err := c.Control(func(fd uintptr) {
				serr = syscall.SetsockoptString(int(fd), syscall.SOL_SOCKET, syscall.SO_BINDTODEVICE, device)
			})
			if err != nil {
				return err
			}
			return serr
		}
	}
	forwarder := tcp.NewForwarder(s, 0, 4096, func(r *tcp.ForwarderRequest) {
		id := r.ID()
		dest := net.JoinHostPort(net.IP([]byte(id.LocalAddress)).String(), strconv.Itoa(int(id.LocalPort)))
		out, err := dialer.Dial("tcp", dest)
		if err != nil {
			r.Complete(true)
			return
		}
		var wq waiter.Queue
		ep, e := r.CreateEndpoint(&wq)
		if e != nil {
			out.Close()
			r.Complete(true)
			return
		}
		r.Complete(false)
		ep.SocketOptions().SetDelayOption(false)
		go relay(gonet.NewTCPConn(&wq, ep), out.(*net.TCPConn))
	})
	s.SetTransportProtocolHandler(tcp.ProtocolNumber, forwarder.HandlePacket)
	fmt.Println("gvisor_relay: ready")
	signals := make(chan os.Signal, 1)
	signal.Notify(signals, syscall.SIGTERM, syscall.SIGINT)
	<-signals
	s.Close()
}
