package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"math/big"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"time"

	"k8s.io/klog/v2"
)

// stampedLog writes a container's output to its log file one line at a time, each line after
// the time it was written, so that the log endpoint can answer `sinceTime` as the kubelet does.
type stampedLog struct {
	mu      sync.Mutex
	file    *os.File
	pending []byte
}

func (l *stampedLog) Write(p []byte) (int, error) {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.pending = append(l.pending, p...)
	for {
		end := bytes.IndexByte(l.pending, '\n')
		if end < 0 {
			break
		}
		line := time.Now().UTC().Format(time.RFC3339Nano) + " " + string(l.pending[:end+1])
		if _, err := l.file.WriteString(line); err != nil {
			return 0, err
		}
		l.pending = l.pending[end+1:]
	}
	return len(p), nil
}

// Flush writes what is left of a last line without its end.
func (l *stampedLog) Flush() {
	l.mu.Lock()
	defer l.mu.Unlock()
	if len(l.pending) > 0 {
		_, _ = l.file.WriteString(time.Now().UTC().Format(time.RFC3339Nano) + " " +
			string(l.pending) + "\n")
		l.pending = nil
	}
}

// serveKubelet answers the API server's requests for container logs (`kubectl logs`, the
// pods/log subresource) on a port of 127.0.0.1, as the kubelet's /containerLogs endpoint does,
// and its port-forward requests (`portForward`), over TLS with a certificate of its own (the API
// server does not verify kubelets it has no CA for). It returns the port.
func serveKubelet(ctx context.Context, stateDir string, portForward http.HandlerFunc) (int, error) {
	cert, err := selfSigned()
	if err != nil {
		return 0, err
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/portForward/", portForward)
	mux.HandleFunc("/containerLogs/", func(w http.ResponseWriter, r *http.Request) {
		parts := strings.Split(strings.TrimPrefix(r.URL.Path, "/containerLogs/"), "/")
		if len(parts) != 3 {
			http.Error(w, "expected /containerLogs/namespace/pod/container", http.StatusBadRequest)
			return
		}
		dirs, _ := filepath.Glob(filepath.Join(stateDir, parts[0]+"_"+parts[1]+"_*"))
		if len(dirs) == 0 {
			http.Error(w, "no such pod here", http.StatusNotFound)
			return
		}
		since := time.Time{}
		q := r.URL.Query()
		if s := q.Get("sinceTime"); s != "" {
			if since, err = time.Parse(time.RFC3339, s); err != nil {
				http.Error(w, "sinceTime: "+err.Error(), http.StatusBadRequest)
				return
			}
		} else if s := q.Get("sinceSeconds"); s != "" {
			n, _ := strconv.Atoi(s)
			since = time.Now().Add(-time.Duration(n) * time.Second)
		}
		stamps := q.Get("timestamps") == "true" || q.Get("timestamps") == "1"
		f, err := os.Open(filepath.Join(dirs[len(dirs)-1], parts[2]+".log"))
		if err != nil {
			http.Error(w, err.Error(), http.StatusNotFound)
			return
		}
		defer f.Close()
		w.Header().Set("Content-Type", "text/plain")
		scanner := bufio.NewScanner(f)
		scanner.Buffer(make([]byte, 64*1024), 1024*1024)
		for scanner.Scan() {
			line := scanner.Text()
			stamp, text, ok := strings.Cut(line, " ")
			at, perr := time.Parse(time.RFC3339Nano, stamp)
			if !ok || perr != nil {
				// A line of the runner itself, without a time.
				text, at = line, time.Time{}
			}
			if !since.IsZero() && at.Before(since) {
				continue
			}
			if stamps {
				text = stamp + " " + text
			}
			_, _ = w.Write([]byte(text + "\n"))
		}
	})
	srv := &http.Server{
		Handler:           mux,
		TLSConfig:         &tls.Config{Certificates: []tls.Certificate{cert}},
		ReadHeaderTimeout: 10 * time.Second,
	}
	go func() {
		<-ctx.Done()
		_ = srv.Close()
	}()
	go func() {
		if err := srv.ServeTLS(ln, "", ""); err != nil && err != http.ErrServerClosed {
			klog.Warningf("kubelet endpoint: %v", err)
		}
	}()
	return ln.Addr().(*net.TCPAddr).Port, nil
}

func selfSigned() (tls.Certificate, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	template := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "pod-runner"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(30 * 24 * time.Hour),
		IPAddresses:  []net.IP{net.IPv4(127, 0, 0, 1)},
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}
