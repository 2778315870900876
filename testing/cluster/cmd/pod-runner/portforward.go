package main

import (
	"context"
	"fmt"
	"io"
	"net"
	"net/http"
	"strconv"
	"strings"
	"time"

	"k8s.io/cri-streaming/pkg/streaming/portforward"
)

// servePortForward answers the API server's port-forward requests (`kubectl port-forward`, the
// pods/portforward subresource) at /portForward/{namespace}/{pod}, as the kubelet does: the
// streams of the connection are each relayed to a port of the Pod. Where the kubelet enters the
// Pod's network and dials its loopback, the runner dials the Pod's own address, which is all
// the network a Pod has here.
func (r *runner) servePortForward(w http.ResponseWriter, req *http.Request) {
	parts := strings.Split(strings.TrimPrefix(req.URL.Path, "/portForward/"), "/")
	if len(parts) < 2 || len(parts) > 3 {
		http.Error(w, "expected /portForward/namespace/pod", http.StatusBadRequest)
		return
	}
	p := r.byName(parts[0], parts[1])
	if p == nil {
		http.Error(w, "pod does not exist", http.StatusNotFound)
		return
	}
	if len(parts) == 3 && parts[2] != string(p.uid) {
		http.Error(w, "pod not found", http.StatusNotFound)
		return
	}
	var opts *portforward.V4Options
	if isWebSocket(req) {
		var err error
		if opts, err = portforward.NewV4Options(req); err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
	}
	// The kubelet's defaults: four hours without traffic, thirty seconds for a stream's pair.
	portforward.ServePortForward(w, req, podForwarder{p}, p.namespace+"/"+p.name, string(p.uid),
		opts, 4*time.Hour, 30*time.Second, portforward.SupportedProtocols)
}

func isWebSocket(req *http.Request) bool {
	return strings.EqualFold(req.Header.Get("Upgrade"), "websocket")
}

// byName is the Pod of that namespace and name that runs here, or nil.
func (r *runner) byName(namespace, name string) *podProcess {
	r.mu.Lock()
	defer r.mu.Unlock()
	for _, p := range r.pods {
		if p.namespace == namespace && p.name == name {
			return p
		}
	}
	return nil
}

type podForwarder struct{ pod *podProcess }

// PortForward relays one forwarded connection: what the client sends goes to the Pod's port,
// its end of sending becomes the end of sending towards the Pod, and the connection ends once
// the Pod's side has ended.
func (f podForwarder) PortForward(ctx context.Context, _ string, _ string, port int32,
	stream io.ReadWriteCloser) error {
	addr := net.JoinHostPort(f.pod.ip, strconv.Itoa(int(port)))
	conn, err := (&net.Dialer{Timeout: 10 * time.Second}).DialContext(ctx, "tcp", addr)
	if err != nil {
		return fmt.Errorf("dialling %s: %w", addr, err)
	}
	defer conn.Close()
	go func() {
		_, _ = io.Copy(conn, stream)
		_ = conn.(*net.TCPConn).CloseWrite()
	}()
	if _, err := io.Copy(stream, conn); err != nil && !isClosed(err) {
		return err
	}
	return nil
}

func isClosed(err error) bool {
	return err == io.EOF || strings.Contains(err.Error(), "use of closed network connection")
}
