package main

import (
	"context"
	"net"
	"net/http"
	"net/http/httptest"
	"os"
	"path/filepath"
	"strconv"
	"sync/atomic"
	"testing"
	"time"

	corev1 "k8s.io/api/core/v1"
	"k8s.io/apimachinery/pkg/util/intstr"
)

// listener is a loopback TCP listener that accepts and closes connections until the test ends.
func listener(t *testing.T) (string, int) {
	t.Helper()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			c.Close()
		}
	}()
	a := ln.Addr().(*net.TCPAddr)
	return a.IP.String(), a.Port
}

// closedPort is a loopback port nothing listens on.
func closedPort(t *testing.T) int {
	t.Helper()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	port := ln.Addr().(*net.TCPAddr).Port
	ln.Close()
	return port
}

func TestRunProbe(t *testing.T) {
	server := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		switch r.URL.Path {
		case "/ok":
			w.WriteHeader(200)
		case "/moved":
			http.Redirect(w, r, "/ok", http.StatusFound)
		default:
			w.WriteHeader(503)
		}
	}))
	defer server.Close()
	host, portText, _ := net.SplitHostPort(server.Listener.Addr().String())
	httpPort, _ := strconv.Atoi(portText)
	_, tcpPort := listener(t)
	closed := closedPort(t)
	dir := t.TempDir()
	if err := os.WriteFile(filepath.Join(dir, "healthy"), nil, 0o644); err != nil {
		t.Fatal(err)
	}
	container := &corev1.Container{Name: "c", Ports: []corev1.ContainerPort{
		{Name: "web", ContainerPort: int32(httpPort)},
	}}
	env := &environment{values: map[string]string{}}
	env.set("PATH", os.Getenv("PATH"))
	env.set("STATE", "/data")
	target := probeTarget{ip: host, container: container, env: env,
		mounts: []mount{{path: "/data", dir: dir}}, dir: dir}

	httpGet := func(path string, port intstr.IntOrString) corev1.ProbeHandler {
		return corev1.ProbeHandler{HTTPGet: &corev1.HTTPGetAction{Path: path, Port: port}}
	}
	tcp := func(port int) corev1.ProbeHandler {
		return corev1.ProbeHandler{TCPSocket: &corev1.TCPSocketAction{Port: intstr.FromInt(port)}}
	}
	command := func(argv ...string) corev1.ProbeHandler {
		return corev1.ProbeHandler{Exec: &corev1.ExecAction{Command: argv}}
	}
	cases := []struct {
		name    string
		handler corev1.ProbeHandler
		timeout int32
		ok      bool
	}{
		{"http 200", httpGet("/ok", intstr.FromInt(httpPort)), 0, true},
		{"http 503", httpGet("/down", intstr.FromInt(httpPort)), 0, false},
		{"http redirect on the same host", httpGet("/moved", intstr.FromInt(httpPort)), 0, true},
		{"http by port name", httpGet("/ok", intstr.FromString("web")), 0, true},
		{"http unknown port name", httpGet("/ok", intstr.FromString("none")), 0, false},
		{"http refused", httpGet("/ok", intstr.FromInt(closed)), 0, false},
		{"tcp listening", tcp(tcpPort), 0, true},
		{"tcp refused", tcp(closed), 0, false},
		// The container's variables are expanded and its volume paths mapped, as in its args.
		{"exec exit 0", command("test", "-e", "$(STATE)/healthy"), 0, true},
		{"exec exit 1", command("test", "-e", "/data/missing"), 0, false},
		{"exec no such command", command("/nonexistent/probe"), 0, false},
		{"exec timeout", command("sleep", "30"), 1, false},
		{"no handler", corev1.ProbeHandler{}, 0, false},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			p := &corev1.Probe{ProbeHandler: c.handler, TimeoutSeconds: c.timeout}
			started := time.Now()
			ok, message := runProbe(context.Background(), p, target)
			if ok != c.ok {
				t.Errorf("success %v, want %v (%s)", ok, c.ok, message)
			}
			if elapsed := time.Since(started); elapsed > 10*time.Second {
				t.Errorf("took %s", elapsed)
			}
		})
	}
}

// A probe of a port the runner relays to the program judges the program, not the relay: the
// relay accepts while the program does not listen yet.
func TestRunProbeJudgesTheProgramBehindARelay(t *testing.T) {
	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()
	front := net.JoinHostPort("127.0.0.1", strconv.Itoa(closedPort(t)))
	local, err := forward(ctx, front)
	if err != nil {
		t.Fatal(err)
	}
	_, frontPort, _ := net.SplitHostPort(front)
	port, _ := strconv.Atoi(frontPort)
	p := &corev1.Probe{ProbeHandler: corev1.ProbeHandler{
		TCPSocket: &corev1.TCPSocketAction{Port: intstr.FromInt(port)}}}
	target := probeTarget{ip: "127.0.0.1", container: &corev1.Container{}}
	if ok, _ := runProbe(ctx, p, target); ok {
		t.Fatal("ready while nothing listens behind the relay")
	}
	ln, err := net.Listen("tcp", net.JoinHostPort("127.0.0.1", strconv.Itoa(local)))
	if err != nil {
		t.Fatal(err)
	}
	defer ln.Close()
	if ok, message := runProbe(ctx, p, target); !ok {
		t.Fatalf("not ready once the program listens: %s", message)
	}
}

// The thresholds as the kubelet counts them: Ready after successThreshold successes in a row,
// NotReady after failureThreshold failures in a row, probing on after Ready; a container that
// starts again is NotReady until its probe succeeds again.
func TestReadinessThresholds(t *testing.T) {
	var healthy atomic.Bool
	var successes, failures atomic.Int32
	server := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if healthy.Load() {
			successes.Add(1)
			w.WriteHeader(200)
			return
		}
		failures.Add(1)
		w.WriteHeader(500)
	}))
	defer server.Close()
	host, portText, _ := net.SplitHostPort(server.Listener.Addr().String())
	port, _ := strconv.Atoi(portText)
	container := &corev1.Container{Name: "c", Image: "i", ReadinessProbe: &corev1.Probe{
		ProbeHandler: corev1.ProbeHandler{HTTPGet: &corev1.HTTPGetAction{
			Path: "/", Port: intstr.FromInt(port)}},
		PeriodSeconds: 1, SuccessThreshold: 2, FailureThreshold: 2, TimeoutSeconds: 1,
	}}
	pod := &corev1.Pod{Spec: corev1.PodSpec{Containers: []corev1.Container{*container}}}
	st := newPodState(pod, host)
	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()
	started := make(chan struct{}, 1)
	done := make(chan struct{})
	go func() {
		readiness(ctx, st, 0, started, probeTarget{ip: host, container: container})
		close(done)
	}()
	defer func() { cancel(); <-done }()

	ready := func() bool {
		st.mu.Lock()
		defer st.mu.Unlock()
		return st.containers[0].ready
	}
	// until waits for the readiness to be `want`, reading it at each probe.
	until := func(want bool, limit time.Duration) {
		t.Helper()
		begin := time.Now()
		for ready() != want {
			if time.Since(begin) > limit {
				t.Fatalf("ready is not %v after %s (%d successes, %d failures)", want, limit,
					successes.Load(), failures.Load())
			}
			select {
			case <-st.changed:
			case <-time.After(100 * time.Millisecond):
			}
		}
	}
	start := func() {
		st.start(0, true)
		started <- struct{}{}
	}

	healthy.Store(true)
	start()
	if ready() {
		t.Fatal("ready before its probe succeeded")
	}
	until(true, 10*time.Second)
	if n := successes.Load(); n < 2 {
		t.Errorf("ready after %d successful probe", n)
	}
	// Probing goes on after Ready.
	healthy.Store(false)
	until(false, 10*time.Second)
	if n := failures.Load(); n < 2 {
		t.Errorf("not ready after %d failed probe", n)
	}
	healthy.Store(true)
	until(true, 10*time.Second)

	st.exit(0, 1)
	if ready() {
		t.Fatal("ready while its container is not running")
	}
	start()
	if ready() {
		t.Fatal("ready at once after a restart")
	}
	until(true, 10*time.Second)
}
