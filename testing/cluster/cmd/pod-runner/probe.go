package main

import (
	"context"
	"errors"
	"fmt"
	"net"
	"os/exec"
	"strconv"
	"time"

	corev1 "k8s.io/api/core/v1"
	"k8s.io/kubernetes/pkg/probe"
	probegrpc "k8s.io/kubernetes/pkg/probe/grpc"
	probehttp "k8s.io/kubernetes/pkg/probe/http"
	probetcp "k8s.io/kubernetes/pkg/probe/tcp"
)

// The kubelet's own probers: the request, the status codes and redirects that count as success
// are its.
var (
	httpProber = probehttp.New(false)
	grpcProber = probegrpc.New()
)

// probeTarget is what a probe of one container needs to reach it: the Pod's address, and for an
// exec probe the container's environment and volume paths.
type probeTarget struct {
	ip        string
	container *corev1.Container
	env       *environment
	mounts    []mount
	dir       string
}

// local is the address a probe of ip:port dials: the program's own port where the runner relays
// that port to it, so that a relay that accepts for a program not listening yet is not taken for
// the program.
func local(host string, port int) (string, int) {
	front := net.JoinHostPort(host, strconv.Itoa(port))
	if back, ok := forwarded.Load(front); ok {
		h, p, err := net.SplitHostPort(back.(string))
		if err == nil {
			if n, err := strconv.Atoi(p); err == nil {
				return h, n
			}
		}
	}
	return host, port
}

// runProbe runs one probe once; it succeeds as the kubelet's does (a warning is a success).
func runProbe(ctx context.Context, p *corev1.Probe, t probeTarget) (bool, string) {
	timeout := time.Duration(orDefault(p.TimeoutSeconds, 1)) * time.Second
	var (
		result probe.Result
		output string
		err    error
	)
	switch {
	case p.HTTPGet != nil:
		req, rerr := probehttp.NewRequestForHTTPGetAction(p.HTTPGet, t.container, t.ip, "probe")
		if rerr != nil {
			return false, rerr.Error()
		}
		host, port := req.URL.Hostname(), req.URL.Port()
		n, _ := strconv.Atoi(port)
		if h, m := local(host, n); h != host || m != n {
			if req.Host == "" {
				req.Host = req.URL.Host
			}
			req.URL.Host = net.JoinHostPort(h, strconv.Itoa(m))
		}
		result, output, err = httpProber.Probe(req, timeout)
	case p.TCPSocket != nil:
		port, perr := probe.ResolveContainerPort(p.TCPSocket.Port, t.container)
		if perr != nil {
			return false, perr.Error()
		}
		host := p.TCPSocket.Host
		if host == "" {
			host = t.ip
		}
		host, port = local(host, port)
		result, output, err = probetcp.DoTCPProbe(net.JoinHostPort(host, strconv.Itoa(port)),
			timeout)
	case p.GRPC != nil:
		host, port := local(t.ip, int(p.GRPC.Port))
		service := ""
		if p.GRPC.Service != nil {
			service = *p.GRPC.Service
		}
		result, output, err = grpcProber.Probe(host, service, port, timeout,
			probegrpc.ProbeOptions{})
	case p.Exec != nil:
		return runExec(ctx, p.Exec.Command, t, timeout)
	default:
		return false, "the probe has no handler"
	}
	if err != nil {
		return false, err.Error()
	}
	return result == probe.Success || result == probe.Warning, output
}

// runExec runs an exec probe's command as the runner runs the container's program: a local
// process with the container's environment, its volumes' paths mapped to their folders here.
// Exit status 0 is success; a command that outlives the timeout fails, as with the kubelet.
func runExec(ctx context.Context, command []string, t probeTarget, timeout time.Duration) (bool,
	string) {
	if len(command) == 0 {
		return false, "the exec probe has no command"
	}
	argv := make([]string, len(command))
	for i, a := range command {
		argv[i] = rewriteMounts(expandEnv(a, t.env), t.mounts)
	}
	ctx, cancel := context.WithTimeout(ctx, timeout)
	defer cancel()
	cmd := exec.CommandContext(ctx, argv[0], argv[1:]...)
	cmd.Env = t.env.list()
	cmd.Dir = t.dir
	out, err := cmd.CombinedOutput()
	if ctx.Err() == context.DeadlineExceeded {
		return false, fmt.Sprintf("command timed out after %s", timeout)
	}
	var exit *exec.ExitError
	if errors.As(err, &exit) {
		return false, fmt.Sprintf("command failed with status %d: %s", exit.ExitCode(), out)
	}
	if err != nil {
		return false, err.Error()
	}
	return true, string(out)
}

func orDefault(v, d int32) int32 {
	if v <= 0 {
		return d
	}
	return v
}

// readiness probes one container's readiness as the kubelet's prober worker does: not before
// initialDelaySeconds after the container started, then every periodSeconds; Ready after
// successThreshold successes in a row, not Ready after failureThreshold failures in a row, and a
// container that starts again is not Ready until its probe says so again. It runs until ctx ends,
// so that a Pod whose probe starts failing goes NotReady.
func readiness(ctx context.Context, st *podState, i int, started <-chan struct{}, t probeTarget) {
	p := t.container.ReadinessProbe
	period := time.Duration(orDefault(p.PeriodSeconds, 10)) * time.Second
	initialDelay := time.Duration(max(p.InitialDelaySeconds, 0)) * time.Second
	successes, failures := int(orDefault(p.SuccessThreshold, 1)), int(orDefault(p.FailureThreshold, 3))
	ticker := time.NewTicker(period)
	defer ticker.Stop()
	var (
		delay      <-chan time.Time
		generation = -1
		lastOK     bool
		run        int
	)
	for {
		select {
		case <-ctx.Done():
			return
		case <-started:
			// A container that just started is probed at once, or when its initial delay ends.
			if d := time.Until(st.startedAt(i).Add(initialDelay)); d > 0 {
				delay = time.After(d)
				continue
			}
		case <-delay:
			delay = nil
		case <-ticker.C:
		}
		running, startedAt, g := st.running(i)
		if !running {
			continue
		}
		if g != generation {
			generation, run = g, 0
		}
		if time.Since(startedAt) < initialDelay {
			continue
		}
		ok, message := runProbe(ctx, p, t)
		if ctx.Err() != nil {
			return
		}
		if run > 0 && ok == lastOK {
			run++
		} else {
			lastOK, run = ok, 1
		}
		switch {
		case ok && run >= successes:
			st.setReady(i, g, true, "")
		case !ok && run >= failures:
			st.setReady(i, g, false, "Readiness probe failed: "+message)
		}
	}
}
