// dns-whoami plays the DNS server image of the conformance suite's UDP backend: on UDP port 53
// of the Pod's address it answers a query for foo.bar.com (any type) with an A record of the
// asking client's address, as a "whoami" zone does, and refuses every other name. It forwards
// nothing: the test bed sends no traffic beyond loopback. The image's `-conf FILE` argument is
// accepted and ignored.
package main

import (
	"encoding/binary"
	"flag"
	"fmt"
	"net"
	"os"
	"strings"
)

func main() {
	flag.String("conf", "", "configuration file of the image (ignored)")
	listen := flag.String("listen", "", "address:port to answer on (default: POD_IP:53)")
	flag.Parse()
	addr := *listen
	if addr == "" {
		addr = net.JoinHostPort(os.Getenv("POD_IP"), "53")
	}
	conn, err := net.ListenPacket("udp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, "dns-whoami:", err)
		os.Exit(1)
	}
	fmt.Println("dns-whoami: answering on", conn.LocalAddr())
	buf := make([]byte, 1500)
	for {
		n, peer, err := conn.ReadFrom(buf)
		if err != nil {
			fmt.Fprintln(os.Stderr, "dns-whoami:", err)
			os.Exit(1)
		}
		if answer := respond(buf[:n], peer); answer != nil {
			_, _ = conn.WriteTo(answer, peer)
		}
	}
}

// respond builds the answer to one query, nil for a packet that is no query.
func respond(q []byte, peer net.Addr) []byte {
	if len(q) < 12 || q[2]&0x80 != 0 || binary.BigEndian.Uint16(q[4:6]) != 1 {
		return nil
	}
	labels := []string{}
	at := 12
	for {
		if at >= len(q) {
			return nil
		}
		l := int(q[at])
		if l == 0 {
			at++
			break
		}
		if l&0xc0 != 0 || at+1+l > len(q) {
			return nil
		}
		labels = append(labels, string(q[at+1:at+1+l]))
		at += 1 + l
	}
	if at+4 > len(q) {
		return nil
	}
	question := q[12 : at+4]
	out := make([]byte, 12, 64)
	copy(out, q[:2])
	out[2] = 0x84 | q[2]&0x01 // answer, authoritative, the query's recursion wish
	binary.BigEndian.PutUint16(out[4:6], 1)
	out = append(out, question...)
	name := strings.ToLower(strings.Join(labels, "."))
	ip := net.IPv4(127, 0, 0, 1).To4()
	if u, ok := peer.(*net.UDPAddr); ok && u.IP.To4() != nil {
		ip = u.IP.To4()
	}
	if name != "foo.bar.com" {
		out[3] = 5 // REFUSED
		return out
	}
	binary.BigEndian.PutUint16(out[6:8], 1)
	out = append(out, 0xc0, 12)                 // the question's name
	out = binary.BigEndian.AppendUint16(out, 1) // A
	out = binary.BigEndian.AppendUint16(out, 1) // IN
	out = binary.BigEndian.AppendUint32(out, 0) // TTL
	out = binary.BigEndian.AppendUint16(out, 4)
	return append(out, ip...)
}
